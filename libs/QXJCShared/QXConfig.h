/*
 * INI configuration reader of the portability layer.
 *
 * A configuration is loaded from a file found on a search path, or from text
 * in memory, into one ConfigData. Keys are looked up in the current section
 * and then in the global section (entries before any "[section]" header);
 * "[section]key" names the section explicitly. Names and keys ignore letter
 * case. Integer getters evaluate the value as an integer expression that may
 * refer to other keys (see QXExpr.h).
 *
 * Results: loaders return 0 or a negative code (QXCFG_ERR_*) and leave the
 * handle null on failure; getters return 0 or an errno value, which they
 * also store in errno, and leave their outputs unchanged on failure. A
 * ConfigData is not locked: one object must not be used by two threads at
 * once, since the integer getters write its evaluator fields.
 */
#ifndef QXJCSHARED_QXCONFIG_H
#define QXJCSHARED_QXCONFIG_H

#include <setjmp.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Loader results. */
#define QXCFG_ERR_LOAD (-2)        /* no memory, file not opened, UTF-16 file */
#define QXCFG_ERR_NOTFOUND (-3)    /* the file is nowhere on the search path */
#define QXCFG_ERR_SECTION (-4)     /* a section name is too long */

/* Longest section name, without its terminator. */
#define QXCFG_SECTION_NAME_MAX 79
/* cfg_flag once loading has completed. */
#define QXCFG_LOADED 2

/* Type codes of cfg_getvalues destinations (the destination's first byte). */
#define QXCFG_VALUE_U8 1
#define QXCFG_VALUE_U32 2
#define QXCFG_VALUE_I64 4
#define QXCFG_VALUE_TEXT 8

/*
 * One section. Its entries are packed one after the other in one growing
 * buffer: the key's hashName (4 bytes, least significant first), the text
 * "key=value" and a NUL.
 */
typedef struct ConfigSection {
    char* buffer;                      /* null while the section has no entries */
    char* writeEnd;                    /* just behind the last entry */
    struct ConfigSection* next;        /* sections in order of first header */
    char name[QXCFG_SECTION_NAME_MAX + 1];
    uint32_t capacity;                 /* bytes of buffer */
    uint32_t hash;                     /* hashName of name; 0 for the global section */
} ConfigSection;

typedef struct ConfigData {
    /* Working fields of the expression evaluator. */
    jmp_buf errorExit;                 /* armed by the getter; errors jump here with their errno */
    const char* parsePos;              /* next character to read */
    int64_t value;                     /* current number, or the result of a reference */
    long depth;                        /* nesting depth of the running evaluation */
    char token;                        /* current token */
    uint32_t references;               /* references resolved by the running evaluation */

    ConfigSection* firstSection;       /* the global section; always present */
    ConfigSection* currentSection;     /* where unqualified lookups start */
    uint16_t cfg_flag;                 /* QXCFG_LOADED once loading has completed */
} ConfigData;

/* Case-insensitive hash of a name, over the whole text or at most n characters. */
uint32_t hashName(const char* text);
uint32_t hashNameN(const char* text, int n);

/*
 * Loaders. *handle is overwritten (not freed) and receives the loaded
 * configuration, or null on failure.
 *   cfg_init      the file `name` found by cfg_findfile: 0, -2, -3 or -4
 *   cfg_initmem   the text: 0, -2 or -4
 *   cfg_envinit   `name`, then the file or directory named by the variable
 *                 envName (may be null), then the search path: 0 or the last
 *                 failure's code
 */
int cfg_init(ConfigData** handle, const char* name);
int cfg_initmem(ConfigData** handle, const char* text);
int cfg_envinit(ConfigData** handle, const char* name, const char* envName);
/* Free the configuration and set *handle to null; always 0. */
int cfg_free(ConfigData** handle);

/*
 * Search path: an absolute name only as it is; else the name in the working
 * directory, then under USERPROFILE, HOMEPATH, ALLUSERSPROFILE and APPDATA
 * (each first with "VANTREL/"), then in each element of PATH. 0 with the
 * path in buffer, or -1.
 */
int cfg_findfile(const char* name, char* buffer, int size);

/*
 * Make the section `name` current (the empty name: the global section): 0;
 * unknown name: the global section becomes current, -1; null cfg: ENOENT.
 */
int cfg_setsection(ConfigData* cfg, const char* name);

/*
 * Integer getters: evaluate the key's value and store its low 32, 8 or all
 * 64 bits. 0; ENOENT (missing key, null cfg, unresolved reference), EINVAL
 * (syntax error, division by zero, nesting too deep, too many references),
 * ENOMEM, or EBADF for a null key or destination.
 */
int cfg_getint(ConfigData* cfg, const char* key, uint32_t* out);
int cfg_getbyte(ConfigData* cfg, const char* key, uint8_t* out);
int cfg_getint64(ConfigData* cfg, const char* key, int64_t* out);

/* Copy the value text into buffer: 0, ENOENT, E2BIG when it does not fit
 * (buffer untouched), EBADF for a null key or buffer. */
int cfg_getstr(ConfigData* cfg, const char* key, char* buffer, int size);

/* A copy of the value text in a new block (free with cfg_freestr) and its
 * length: 0, ENOENT, EBADF (null result or length), ENOMEM. */
int cfg_getlongstr(ConfigData* cfg, const char* key, char** result, int* length);

/*
 * Read the ";"-separated items of the value into `count` destinations. The
 * caller sets each destination's first byte to its type code: QXCFG_VALUE_U8
 * (uint8_t), QXCFG_VALUE_U32 (uint32_t), QXCFG_VALUE_I64 (int64_t) or
 * QXCFG_VALUE_TEXT (a char* holding the value 8; receives a new block, free
 * it with cfg_freestr). Numbers are expressions. Returns the number of items
 * read, or -1 with errno set (destinations already filled keep their values).
 */
int cfg_getvalues(ConfigData* cfg, const char* key, int count, ...);

/* Free a text of cfg_getlongstr or cfg_getvalues; ignores null and 8. */
void cfg_freestr(char* text);

/*
 * Enumerations: call back until a callback returns 0; the number of
 * callbacks made. Sections in list order without the global section; keys
 * of the current section in stored order.
 */
typedef int (*cfg_sectioncallback)(const char* name, void* context);
typedef int (*cfg_sectioncallback2)(ConfigData* cfg, const char* name, void* context);
typedef int (*cfg_keycallback)(ConfigData* cfg, const char* key, void* context);
int cfg_enumsections(ConfigData* cfg, cfg_sectioncallback callback, void* context);
int cfg_enumsections2(ConfigData* cfg, cfg_sectioncallback2 callback, void* context);
int cfg_enumkeys(ConfigData* cfg, cfg_keycallback callback, void* context);

/*
 * Expand %NAME% from the environment ("%%" and "$$" give one delimiter;
 * unset names and $NAME$ stay as written) into out, cut to size - 1
 * characters: 0, or -1 for a null out, size <= 0 or no memory.
 */
int subst_environment(const char* in, char* out, int size);

/*
 * The value text of `key` (its first `length` characters): the current
 * section, then the global one, or "[section]key". Null when not found.
 */
const char* search_for(ConfigData* cfg, const char* key, int length);

#ifdef __cplusplus
}
#endif

#endif /* QXJCSHARED_QXCONFIG_H */
