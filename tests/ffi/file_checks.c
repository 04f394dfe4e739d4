#define _GNU_SOURCE
#include "file_checks.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

bool write_pattern(const char *path, size_t size, unsigned seed) {
    unsigned char buf[4096];
    size_t done = 0, i;
    FILE *f = fopen(path, "wb");
    if (f == NULL) return false;
    while (done < size) {
        size_t n = size - done < sizeof buf ? size - done : sizeof buf;
        for (i = 0; i < n; ++i) buf[i] = (unsigned char)((done + i) * 31u + seed + ((done + i) >> 12));
        if (fwrite(buf, 1, n, f) != n) break;
        done += n;
    }
    return fclose(f) == 0 && done == size;
}

bool same_bytes(const char *a, const char *b) {
    FILE *fa = fopen(a, "rb"), *fb = fopen(b, "rb");
    bool same = fa != NULL && fb != NULL;
    while (same) {
        int ca = fgetc(fa), cb = fgetc(fb);
        if (ca != cb) same = false;
        if (ca == EOF || cb == EOF) break;
    }
    if (fa) fclose(fa);
    if (fb) fclose(fb);
    return same;
}

int entries_in(const char *folder) {
    int n = 0;
    struct dirent *d;
    DIR *dir = opendir(folder);
    if (dir == NULL) return -1;
    while ((d = readdir(dir)) != NULL) {
        if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) ++n;
    }
    closedir(dir);
    return n;
}

/* The names in a folder other than "." and "..", sorted; NULL when it cannot be read. */
static char **names_in(const char *folder, int *count) {
    struct dirent **list = NULL;
    char **names;
    int n = scandir(folder, &list, NULL, alphasort), i, kept = 0;
    *count = 0;
    if (n < 0) return NULL;
    names = calloc((size_t)n + 1, sizeof *names);
    for (i = 0; i < n; ++i) {
        if (names != NULL && strcmp(list[i]->d_name, ".") != 0 && strcmp(list[i]->d_name, "..") != 0)
            names[kept++] = strdup(list[i]->d_name);
        free(list[i]);
    }
    free(list);
    *count = kept;
    return names;
}

static void free_names(char **names, int count) {
    int i;
    for (i = 0; i < count; ++i) free(names[i]);
    free(names);
}

bool same_tree(const char *original, const char *copy) {
    struct stat a, b;
    char **in_a, **in_b;
    int na, nb, i;
    bool same = true;
    if (lstat(original, &a) != 0 || lstat(copy, &b) != 0) {
        h_fail(__FILE__, __LINE__, "falta %s o %s", original, copy);
        return false;
    }
    if ((a.st_mode & S_IFMT) != (b.st_mode & S_IFMT)) {
        h_fail(__FILE__, __LINE__, "%s no es del tipo de %s", copy, original);
        return false;
    }
    if (S_ISREG(a.st_mode)) {
        if (same_bytes(original, copy)) return true;
        h_fail(__FILE__, __LINE__, "%s no tiene los bytes de %s", copy, original);
        return false;
    }
    if (!S_ISDIR(a.st_mode)) return true;
    in_a = names_in(original, &na);
    in_b = names_in(copy, &nb);
    if (in_a == NULL || in_b == NULL || na != nb) {
        h_fail(__FILE__, __LINE__, "%s tiene %d entradas y %s %d", original, na, copy, nb);
        same = false;
    }
    for (i = 0; same && i < na; ++i) {
        char sub_a[4096], sub_b[4096];
        if (strcmp(in_a[i], in_b[i]) != 0) {
            h_fail(__FILE__, __LINE__, "en %s está %s donde debía estar %s", copy, in_b[i], in_a[i]);
            same = false;
            break;
        }
        snprintf(sub_a, sizeof sub_a, "%s/%s", original, in_a[i]);
        snprintf(sub_b, sizeof sub_b, "%s/%s", copy, in_b[i]);
        same = same_tree(sub_a, sub_b);
    }
    if (in_a) free_names(in_a, na);
    if (in_b) free_names(in_b, nb);
    return same;
}
