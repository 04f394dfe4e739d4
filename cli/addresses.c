/* The LAN addresses a viewer on this network types, read from the core's JSON list. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli.h"

static void put_utf8(char **out, unsigned long cp) {
    char *o = *out;
    if (cp < 0x80) {
        *o++ = (char)cp;
    } else if (cp < 0x800) {
        *o++ = (char)(0xc0 | (cp >> 6));
        *o++ = (char)(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        *o++ = (char)(0xe0 | (cp >> 12));
        *o++ = (char)(0x80 | ((cp >> 6) & 0x3f));
        *o++ = (char)(0x80 | (cp & 0x3f));
    } else {
        *o++ = (char)(0xf0 | (cp >> 18));
        *o++ = (char)(0x80 | ((cp >> 12) & 0x3f));
        *o++ = (char)(0x80 | ((cp >> 6) & 0x3f));
        *o++ = (char)(0x80 | (cp & 0x3f));
    }
    *out = o;
}

static unsigned long hex4(const char *p) {
    char digits[5];
    memcpy(digits, p, 4);
    digits[4] = '\0';
    return strtoul(digits, NULL, 16);
}

/* Reads the JSON string starting at the quote `p` into `out` (size at least strlen(p) + 1);
 * returns the character after the closing quote, or NULL. */
static const char *read_string(const char *p, char *out) {
    if (*p != '"') return NULL;
    ++p;
    while (*p && *p != '"') {
        if (*p != '\\') {
            *out++ = *p++;
            continue;
        }
        ++p;
        switch (*p) {
            case 'n': *out++ = '\n'; break;
            case 't': *out++ = '\t'; break;
            case 'r': *out++ = '\r'; break;
            case 'b': *out++ = '\b'; break;
            case 'f': *out++ = '\f'; break;
            case 'u': {
                unsigned long cp;
                if (strlen(p + 1) < 4) return NULL;
                cp = hex4(p + 1);
                p += 4;
                if (cp >= 0xd800 && cp < 0xdc00 && p[1] == '\\' && p[2] == 'u' && strlen(p + 3) >= 4) {
                    unsigned long low = hex4(p + 3);
                    if (low >= 0xdc00 && low < 0xe000) {
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                        p += 6;
                    }
                }
                put_utf8(&out, cp);
                break;
            }
            case '\0': return NULL;
            default: *out++ = *p; break;
        }
        ++p;
    }
    if (*p != '"') return NULL;
    *out = '\0';
    return p + 1;
}

void cli_print_addresses(uint16_t port) {
    char *json = ql_local_addresses();
    const char *p = json;
    int printed = 0;
    if (json != NULL) {
        size_t size = strlen(json) + 1;
        char *interface_name = malloc(size), *address = malloc(size);
        while (interface_name && address && (p = strstr(p, "{\"interface\":")) != NULL) {
            p = read_string(p + strlen("{\"interface\":"), interface_name);
            if (p == NULL || strncmp(p, ",\"address\":", 11) != 0) break;
            p = read_string(p + 11, address);
            if (p == NULL) break;
            if (interface_name[0]) printf("  %s:%u (%s)\n", address, (unsigned)port, interface_name);
            else printf("  %s:%u\n", address, (unsigned)port);
            ++printed;
        }
        free(interface_name);
        free(address);
    }
    ql_string_free(json);
    if (printed == 0) printf("  127.0.0.1:%u\n", (unsigned)port);
}
