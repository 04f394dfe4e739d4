/* Real files for the C tests: patterned content, byte-for-byte and whole-tree comparisons. */
#ifndef QL_TEST_FILE_CHECKS_H
#define QL_TEST_FILE_CHECKS_H

#include <stdbool.h>
#include <stddef.h>

/* A file of `size` bytes whose content depends on `seed`, so that a mix-up shows. */
bool write_pattern(const char *path, size_t size, unsigned seed);
bool same_bytes(const char *a, const char *b);
/* Entries of a folder other than "." and ".."; -1 when it cannot be read. */
int entries_in(const char *folder);
/* `copy` is `original` again: a file with the same bytes, or a folder holding the same names,
 * each the same again (links are compared as links: both must be links). Each difference is
 * reported as a failed check naming its path. */
bool same_tree(const char *original, const char *copy);

#endif
