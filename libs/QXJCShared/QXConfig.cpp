/*
 * Loads a sectioned key=value configuration from a file or from text in memory and answers lookups
 * on it. Loading reads logical lines with backslash continuations joined, strips comments and
 * blanks, and packs each key line into the current section's growing buffer as a 4-byte
 * little-endian case-folded hash followed by "key=value" and a NUL. "[name]" lines switch to an
 * existing section or create one at the end of a list whose head is the unnamed global section.
 * Lookups hash the key, search the current section and fall back to the global one, and the
 * numeric getters evaluate the value text as an expression. A successful load resets the current
 * section to the global one and sets the loaded flag, which plain searches and the enumerations
 * check.
 */
#include "QXJCShared/QXConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QXJCShared/QXExpr.h"
#include "QXJCShared/lprintf.h"
#include "QXJCShared/mallocmem.h"

// environmentLookup walks the environment directly so that a name can be matched by its length
// without first making a terminated copy.
extern char** environ;

#if defined(__x86_64__) && defined(__GLIBC__)
// The sizes the out-of-memory messages of the loaders report.
static_assert(sizeof(ConfigData) == 256, "ConfigData layout");
static_assert(sizeof(ConfigSection) == 112, "ConfigSection layout");
#endif

namespace {

// Bounds the paths tried by cfg_init and cfg_envinit and the subdirectory candidate of
// cfg_findfile; a candidate that does not fit is skipped, not truncated.
constexpr int kPathBufferSize = 256;
constexpr int kKeyBufferSize = 4096;
// Extra room added beyond the triggering entry each time a section buffer grows, so most appends
// need no new block.
constexpr uint32_t kGrowBy = 4096;

// ASCII only, so that hashes and comparisons do not depend on the locale.
unsigned char lowerAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// At most n bytes are compared ignoring ASCII case; a NUL reached at the same place in both ends
// the match as equal, so "ab" and "AB" match for any n of 2 or more.
bool sameNoCase(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (lowerAscii(static_cast<unsigned char>(a[i])) != lowerAscii(static_cast<unsigned char>(b[i]))) return false;
        if (a[i] == '\0') return true;
    }
    return true;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

int fail(int code) {
    // Callers can return the code and also leave it in errno.
    errno = code;
    return code;
}

uint32_t readHash(const char* p) {
    // Entries follow each other at any byte offset, so the hash is assembled byte by byte in
    // little-endian order rather than read as a uint32_t; bytes 02 01 00 00 give 258.
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

void writeHash(char* p, uint32_t h) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((h >> (8 * i)) & 0xffu);
}

// A text gathered in a debug-heap block that grows as it is appended to.
struct Text {
    // The text is kept NUL-terminated after every append, and capacity counts that terminator.
    char* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;

    Text() = default;
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() { release(); }

    void release() {
        if (data != nullptr) {
            void* p = data;
            FreeMem(&p);
        }
        data = nullptr;
        length = capacity = 0;
    }

    // false when the block cannot grow; `want` receives the size asked for.
    bool append(const char* s, size_t n, size_t* want) {
        // Growth doubles from at least 256 until length + n + 1 fits, e.g. length 200 plus n 100
        // needs 301 and gets 512. The old contents are copied into a new block and the old one is
        // released, and a failure leaves the text unchanged.
        if (length + n + 1 > capacity) {
            size_t cap = capacity < 256 ? 256 : capacity;
            while (cap < length + n + 1) cap *= 2;
            *want = cap;
            void* p = nullptr;
            // The capacity has to fit MallocMem's int size.
            if (cap > static_cast<size_t>(INT_MAX) || MallocMem(&p, static_cast<int>(cap)) != 0) return false;
            const size_t kept = length;
            if (kept > 0) memcpy(p, data, kept);
            release();
            data = static_cast<char*>(p);
            length = kept;
            capacity = cap;
        }
        memcpy(data + length, s, n);
        length += n;
        data[length] = '\0';
        return true;
    }

    void trimEnd() {
        while (length > 0 && (data[length - 1] == '\r' || data[length - 1] == '\n' || isBlank(data[length - 1]))) --length;
        if (data != nullptr) data[length] = '\0';
    }

    // Rule for continued lines: a trailing backslash joins the next line.
    bool dropContinuation() {
        // This runs after trimEnd, so "a=1 \" becomes "a=1 " and the next line is appended right
        // after the blank.
        if (length == 0 || data[length - 1] != '\\') return false;
        data[--length] = '\0';
        return true;
    }
};

// Source of physical lines: a file read by fgets, or text in memory.
struct LineSource {
    // Exactly one of the two is set; readLogicalLine reads from the file whenever it is non-null.
    FILE* file = nullptr;
    const char* cursor = nullptr;
};

// NoMemory aborts the whole load; End means that not a single byte was read.
enum class ReadResult { Line, End, NoMemory };

// One logical line, continuations joined.
ReadResult readLogicalLine(LineSource& src, Text& line) {
    // The Text's block is reused from call to call; only its length is reset.
    line.length = 0;
    if (line.data != nullptr) line.data[0] = '\0';
    bool any = false;
    size_t want = 0;
    for (;;) {
        const char* piece;
        size_t n;
        char chunk[256];
        if (src.file != nullptr) {
            // fgets yields at most 255 bytes, so a long physical line arrives in several pieces,
            // and a piece without a trailing newline is joined to the next before any trimming.
            if (fgets(chunk, sizeof chunk, src.file) == nullptr) break;
            piece = chunk;
            n = strlen(chunk);
        } else {
            if (*src.cursor == '\0') break;
            // A memory piece runs through its line end and every CR or LF after it, so blank lines
            // are swallowed: "a\r\n\r\nb" yields "a\r\n\r\n" and then "b".
            const char* p = src.cursor;
            while (*p != '\0' && *p != '\r' && *p != '\n') ++p;
            while (*p == '\r' || *p == '\n') ++p;
            piece = src.cursor;
            n = static_cast<size_t>(p - src.cursor);
            src.cursor = p;
        }
        any = true;
        if (!line.append(piece, n, &want)) {
            if (src.file != nullptr)
                lprintf3("QXConfig.read_multiline(): out of memory, cannot allocate %d bytes\n", static_cast<int>(want));
            else
                lprintf3("QXConfig.read_multilinemem(): out of memory, cannot allocate %d bytes\n", static_cast<int>(want));
            return ReadResult::NoMemory;
        }
        // Only a piece ending in a newline completes a physical line; a partial fgets read or the
        // final unterminated piece keeps the loop reading.
        if (n == 0 || piece[n - 1] != '\n') continue;
        line.trimEnd();
        if (line.dropContinuation()) continue;
        return ReadResult::Line;
    }
    // Input that ends without a final newline still yields its last line.
    if (!any) return ReadResult::End;
    line.trimEnd();
    return ReadResult::Line;
}

// Turns one logical line into an entry in a new block: the hash, the text
// and a NUL. Returns the entry's size, or 0 when there is nothing to store.
size_t preprocessLine(char* line, char** entry) {
    *entry = nullptr;
    // A '#' not preceded by a backslash starts a comment; an escaped "\#" keeps both characters
    // here, and only key parsing below drops the backslash.
    for (char* p = line; *p != '\0'; ++p) {
        if (*p == '#' && (p == line || p[-1] != '\\')) {
            *p = '\0';
            break;
        }
    }
    char* text = line;
    while (isBlank(*text)) ++text;
    size_t length = strlen(text);
    while (length > 0 && isBlank(text[length - 1])) --length;
    text[length] = '\0';
    // Blank and comment-only lines produce no entry.
    if (length == 0) return 0;

    void* block = nullptr;
    // Five extra bytes cover the 4-byte hash and the NUL; the copy below never makes the text
    // longer, because it only drops escapes and blanks.
    if (length > static_cast<size_t>(INT_MAX) - 5 || MallocMem(&block, static_cast<int>(length + 5)) != 0) {
        lprintf3("QXConfig.preprocess_line(): out of memory, cannot allocate %d bytes\n",
                 length > static_cast<size_t>(INT_MAX) - 5 ? INT_MAX : static_cast<int>(length + 5));
        return 0;
    }
    char* out = static_cast<char*>(block);
    // A placeholder until the key is known.
    writeHash(out, 0);
    char* key = out + 4;
    size_t k = 0;
    const char* p = text;
    // A backslash takes the next character literally; a backslash at the end of the text or before
    // '=' is dropped.
    while (*p != '\0' && *p != '=') {
        if (*p == '\\') {
            ++p;
            if (*p == '\0' || *p == '=') break;
        }
        key[k++] = *p++;
    }

    // The key loses its trailing blanks before hashing, '=' follows it directly and the value's
    // leading blanks are skipped, so "Port = 80" is stored as "Port=80", hashed on "Port", and the
    // size is 4 + 5 + 2 + 1 = 12.
    if (*p == '=') {
        while (k > 0 && isBlank(key[k - 1])) --k;
        key[k] = '\0';
        writeHash(out, hashName(key));
        key[k++] = '=';
        const char* value = p + 1;
        while (isBlank(*value)) ++value;
        const size_t vlen = strlen(value);
        memcpy(key + k, value, vlen + 1);
        *entry = out;
        return 4 + k + vlen + 1;
    }

    // Without '=', only a line starting with '[' and holding a ']' is accepted; it is hashed on
    // the characters between the brackets, and any text after ']' is ignored later by openSection.
    key[k] = '\0';
    const char* close = (text[0] == '[') ? strchr(key, ']') : nullptr;
    if (close == nullptr) {
        // A malformed line is logged and dropped, and the load goes on with the next line.
        if (text[0] == '[')
            lprintf3("QXConfig.preprocess_line(): wrong syntax: \"%s\", expecting [section], missing ']'\n", text);
        else
            lprintf3("QXConfig.preprocess_line(): wrong syntax: \"%s\", expecting \"key = value\" or [section]\n", text);
        FreeMem(&block);
        return 0;
    }
    writeHash(out, hashNameN(key + 1, static_cast<int>(close - key - 1)));
    *entry = out;
    return 4 + k + 1;
}

ConfigSection* findSectionN(ConfigData* cfg, const char* name, size_t length) {
    // The hash is a cheap filter before the exact length and case-insensitive text check; an empty
    // name finds the global section, whose zeroed name and hash match it.
    const uint32_t h = hashNameN(name, length > INT_MAX ? INT_MAX : static_cast<int>(length));
    for (ConfigSection* s = cfg->firstSection; s != nullptr; s = s->next) {
        if (s->hash == h && strlen(s->name) == length && sameNoCase(s->name, name, length)) return s;
    }
    return nullptr;
}

// Walks the packed entries; a stored text matches when its first length characters equal the key
// ignoring case and the next non-blank character is '='. So "Port" does not match "Ports=1", and
// for a repeated key the earliest entry wins. The result points into the section buffer and is
// valid only until that buffer is replaced or freed.
const char* findEntry(const ConfigSection* section, uint32_t hash, const char* key, size_t length) {
    if (section == nullptr || section->buffer == nullptr) return nullptr;
    for (const char* p = section->buffer; p < section->writeEnd;) {
        const char* text = p + 4;
        const size_t textLength = strlen(text);
        if (readHash(p) == hash && textLength >= length && sameNoCase(text, key, length)) {
            const char* q = text + length;
            while (isBlank(*q)) ++q;
            if (*q == '=') {
                ++q;
                while (isBlank(*q)) ++q;
                return q;
            }
        }
        p = text + textLength + 1;
    }
    return nullptr;
}

// The messages name the file for file loads and the memory loader otherwise.
struct LoadContext {
    ConfigData* cfg;
    const char* fileName;  // null for memory text
};

// Grows when the entry would reach the end of the buffer, so at least one byte always stays spare;
// the new capacity is the old one plus the entry plus 4096, e.g. 4108 for a first entry of 12
// bytes. A failure leaves the section unchanged.
bool appendEntry(LoadContext& ctx, const char* entry, size_t size) {
    ConfigSection* s = ctx.cfg->currentSection;
    if (s->buffer == nullptr || s->writeEnd + size >= s->buffer + s->capacity) {
        const uint64_t cap = static_cast<uint64_t>(s->capacity) + size + kGrowBy;
        void* block = nullptr;
        if (cap > static_cast<uint64_t>(INT_MAX) || MallocMem(&block, static_cast<int>(cap)) != 0) {
            // The size in the message leaves out the entry's own size.
            const int reported = static_cast<int>(s->capacity + kGrowBy > INT_MAX ? INT_MAX : s->capacity + kGrowBy);
            if (ctx.fileName != nullptr)
                lprintf1("QXConfig.cfg_init(%s): Out of memory, cannot malloc %d bytes\n", ctx.fileName, reported);
            else
                lprintf1("QXConfig.cfg_initmem(): Out of memory, cannot malloc %d bytes\n", reported);
            return false;
        }
        char* grown = static_cast<char*>(block);
        const size_t used = s->buffer != nullptr ? static_cast<size_t>(s->writeEnd - s->buffer) : 0;
        if (used > 0) memcpy(grown, s->buffer, used);
        if (s->buffer != nullptr) {
            void* old = s->buffer;
            FreeMem(&old);
        }
        s->buffer = grown;
        s->writeEnd = grown + used;
        s->capacity = static_cast<uint32_t>(cap);
    }
    memcpy(s->writeEnd, entry, size);
    s->writeEnd += size;
    return true;
}

void logNoMemory(const LoadContext& ctx, unsigned long size) {
    if (ctx.fileName != nullptr)
        lprintf1("QXConfig.cfg_init(%s): Out of memory, cannot malloc %lu bytes\n", ctx.fileName, size);
    else
        lprintf1("QXConfig.cfg_initmem(): Out of memory, cannot malloc %lu bytes\n", size);
}

// The text is "[name..." from preprocessLine, and the name runs to the first ']'. Reopening a
// known name in any letter case makes that section current again, so its later entries join the
// earlier ones. New sections go to the list's end, so enumeration follows their first appearance,
// and a name that is too long aborts the whole load.
int openSection(LoadContext& ctx, const char* text) {
    const char* name = text + 1;
    const char* close = strchr(name, ']');
    const size_t length = close != nullptr ? static_cast<size_t>(close - name) : strlen(name);
    if (length > QXCFG_SECTION_NAME_MAX) {
        if (ctx.fileName != nullptr)
            lprintf1("QXConfig.cfg_init(): SectionName (%.*s) too long\n", static_cast<int>(length), name);
        else
            lprintf1("QXConfig.cfg_initmem(): SectionName (%.*s) too long\n", static_cast<int>(length), name);
        return QXCFG_ERR_SECTION;
    }
    ConfigSection* s = findSectionN(ctx.cfg, name, length);
    if (s == nullptr) {
        void* block = nullptr;
        if (MallocMem(&block, sizeof(ConfigSection)) != 0) {
            logNoMemory(ctx, sizeof(ConfigSection));
            return QXCFG_ERR_LOAD;
        }
        s = static_cast<ConfigSection*>(block);
        // Zeroing starts the buffer, writeEnd, capacity and next as empty.
        memset(s, 0, sizeof *s);
        memcpy(s->name, name, length);
        s->name[length] = '\0';
        s->hash = hashName(s->name);
        ConfigSection* last = ctx.cfg->firstSection;
        while (last->next != nullptr) last = last->next;
        last->next = s;
    }
    ctx.cfg->currentSection = s;
    return 0;
}

// Builds the ConfigData in *handle; on failure the caller frees it.
int createConfig(ConfigData** handle, LoadContext& ctx) {
    void* block = nullptr;
    if (MallocMem(&block, sizeof(ConfigData)) != 0) {
        logNoMemory(ctx, sizeof(ConfigData));
        return QXCFG_ERR_LOAD;
    }
    auto* cfg = static_cast<ConfigData*>(block);
    memset(static_cast<void*>(cfg), 0, sizeof *cfg);
    *handle = cfg;
    ctx.cfg = cfg;
    block = nullptr;
    if (MallocMem(&block, sizeof(ConfigSection)) != 0) {
        logNoMemory(ctx, sizeof(ConfigSection));
        return QXCFG_ERR_LOAD;
    }
    auto* global = static_cast<ConfigSection*>(block);
    memset(global, 0, sizeof *global);
    cfg->firstSection = global;
    cfg->currentSection = global;
    return 0;
}

// Each entry's block is copied into a section buffer and freed in every iteration. An error
// returns at once and leaves the partial data for the caller to free.
int loadLines(LoadContext& ctx, LineSource& src) {
    Text line;
    for (;;) {
        const ReadResult r = readLogicalLine(src, line);
        if (r == ReadResult::End) break;
        if (r == ReadResult::NoMemory) return QXCFG_ERR_LOAD;
        if (line.data == nullptr) continue;
        char* entry = nullptr;
        const size_t size = preprocessLine(line.data, &entry);
        // A size of 0 means the line stored nothing.
        if (size <= 3 || entry == nullptr) {
            if (entry != nullptr) {
                void* p = entry;
                FreeMem(&p);
            }
            continue;
        }
        int rc = 0;
        if (entry[4] == '[')
            rc = openSection(ctx, entry + 4);
        else if (!appendEntry(ctx, entry, size))
            rc = QXCFG_ERR_LOAD;
        void* p = entry;
        FreeMem(&p);
        if (rc != 0) return rc;
    }
    ctx.cfg->currentSection = ctx.cfg->firstSection;
    ctx.cfg->cfg_flag = QXCFG_LOADED;
    return 0;
}

// A directory opens for reading but holds no configuration.
bool isDirectory(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

int intinit(ConfigData** handle, const char* path, bool verbose) {
    // Without a path nothing is opened and the load fails; the "e" mode flag opens the file
    // close-on-exec.
    LoadContext ctx{nullptr, path != nullptr ? path : ""};
    int rc = createConfig(handle, ctx);
    if (rc != 0) return rc;
    FILE* f = path != nullptr ? fopen(path, "re") : nullptr;
    // fopen for reading succeeds on a directory here, so it is turned into an EISDIR failure.
    if (f != nullptr && isDirectory(fileno(f))) {
        fclose(f);
        f = nullptr;
        errno = EISDIR;
    }
    if (f == nullptr) {
        if (verbose) lprintf1("QXConfig.cfg_init: cannot open file(%s), errno(%d)\n", ctx.fileName, errno);
        return QXCFG_ERR_LOAD;
    }
    lprintf4("QXConfig.cfg_init(): Reading File %s\n", path);
    unsigned char bom[3];
    const size_t got = fread(bom, 1, sizeof bom, f);
    // A file under three bytes loads as an empty configuration with no keys.
    if (got < sizeof bom) {
        // Too short to hold even one entry.
        fclose(f);
        ctx.cfg->cfg_flag = QXCFG_LOADED;
        return 0;
    }
    // A UTF-16 byte order mark is rejected. A UTF-8 one leaves the position just after it, so it
    // never joins the first key. Anything else rewinds so that the three bytes are read again; a
    // failed rewind is logged, and the load continues from byte 3.
    if ((bom[0] == 0xFF && bom[1] == 0xFE) || (bom[0] == 0xFE && bom[1] == 0xFF)) {
        lprintf2("%s(): cannot read Unicode cfg-file\n", "cfg_intinit");
        fclose(f);
        return QXCFG_ERR_LOAD;
    }
    if (bom[0] == 0xEF && bom[1] == 0xBB && bom[2] == 0xBF) {
        lprintf3("%s(): UTF8 cfg-file may cause incorrect settings\n", "cfg_intinit");
    } else if (fseek(f, 0, SEEK_SET) != 0) {
        const int e = errno;
        lprintf2("%s(): cannot reset fpos to 0, %d, %s\n", "cfg_intinit", e, strerror(e));
    }
    LineSource src;
    src.file = f;
    rc = loadLines(ctx, src);
    fclose(f);
    return rc;
}

int intinitmem(ConfigData** handle, const char* text) {
    LoadContext ctx{nullptr, nullptr};
    int rc = createConfig(handle, ctx);
    if (rc != 0) return rc;
    LineSource src;
    src.cursor = text;
    return loadLines(ctx, src);
}

bool canOpen(const char* path) {
    // O_NONBLOCK keeps the probe from hanging on a FIFO; the descriptor only tests existence and
    // permission and is closed at once.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool dir = isDirectory(fd);
    close(fd);
    return !dir;
}

// Formats a candidate into buffer; false when it does not fit.
__attribute__((format(printf, 3, 4))) bool formatPath(char* buffer, int size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // vsnprintf returns the length it needed, so a result of size or more means the text was cut.
    const int n = vsnprintf(buffer, static_cast<size_t>(size), format, ap);
    va_end(ap);
    return n >= 0 && n < size;
}

bool endsWith(const char* s, const char* chars) {
    const size_t n = strlen(s);
    // False for an empty s; otherwise true when its last character is any of chars.
    return n > 0 && strchr(chars, s[n - 1]) != nullptr;
}

// The error order is: a null cfg gives ENOENT, a null key EBADF and a missing key ENOENT; rc and
// errno both receive the code.
const char* lookupConfig(ConfigData* cfg, const char* key, int* rc) {
    if (cfg == nullptr) {
        *rc = fail(ENOENT);
        return nullptr;
    }
    if (key == nullptr) {
        *rc = fail(EBADF);
        return nullptr;
    }
    const size_t length = strlen(key);
    const char* value = length > INT_MAX ? nullptr : search_for(cfg, key, static_cast<int>(length));
    if (value == nullptr) {
        *rc = fail(ENOENT);
        return nullptr;
    }
    *rc = 0;
    return value;
}

int getNumber(ConfigData* cfg, const char* key, bool haveOut, int64_t* result) {
    int rc = 0;
    // The lookup comes before the output check, so a missing key reports ENOENT even when there is
    // no output.
    const char* value = lookupConfig(cfg, key, &rc);
    if (value == nullptr) return rc;
    if (!haveOut) return fail(EBADF);
    rc = evaluateExpression(cfg, value, result);
    return rc != 0 ? fail(rc) : 0;
}

// The item's closing ";" (one escaped by a backslash does not end it), or
// the end of the value.
const char* skipItem(const char* p) {
    // A backslash skips the next character, so in "a\;b;c" the first item ends just before ";c".
    while (*p != '\0' && *p != ';') {
        if (*p == '\\' && p[1] != '\0')
            p += 2;
        else
            ++p;
    }
    return p;
}

// This platform has no registry: $NAME$ never resolves.
const char* registryLookup(const char* /*name*/, size_t /*length*/) {
    return nullptr;
}

const char* environmentLookup(const char* name, size_t length) {
    // The name is not NUL-terminated, and strncmp is case-sensitive; with length 4, "HOME" matches
    // "HOME=/h" but not "HOMEDIR=x", because the byte after the prefix must be '='.
    if (memchr(name, '=', length) != nullptr) return nullptr;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (strncmp(*e, name, length) == 0 && (*e)[length] == '=') return *e + length + 1;
    }
    return nullptr;
}

}  // namespace

extern "C" {

// A base-64 polynomial of lowercased bytes modulo 0x7fffffff, stopping at n or at a NUL, so letter
// case never changes it: "ab" and "AB" both give 97 * 64 + 98 = 6306. A null text gives 0, as the
// empty text does.
uint32_t hashNameN(const char* text, int n) {
    uint32_t h = 0;
    if (text == nullptr) return 0;
    for (int i = 0; i < n && text[i] != '\0'; ++i) {
        h = (h * 64u + lowerAscii(static_cast<unsigned char>(text[i]))) % 0x7fffffffu;
    }
    return h;
}

uint32_t hashName(const char* text) {
    return hashNameN(text, INT_MAX);
}

int cfg_free(ConfigData** handle) {
    // Works on partly built data as well, because every pointer not yet set is null.
    if (handle == nullptr || *handle == nullptr) return 0;
    ConfigData* cfg = *handle;
    for (ConfigSection* s = cfg->firstSection; s != nullptr;) {
        ConfigSection* next = s->next;
        if (s->buffer != nullptr) {
            void* p = s->buffer;
            FreeMem(&p);
        }
        void* p = s;
        FreeMem(&p);
        s = next;
    }
    void* p = cfg;
    FreeMem(&p);
    *handle = nullptr;
    return 0;
}

// Returns 0 with the found path in buffer, or -1; after a failed search, buffer holds the last
// candidate tried.
int cfg_findfile(const char* name, char* buffer, int size) {
    if (name == nullptr || buffer == nullptr || size <= 0) return -1;
    if (strlen(name) + 1 > static_cast<size_t>(size)) {
        lprintf2("QXConfig.cfg_findfile(%s): too long\n", name);
        return -1;
    }
    strcpy(buffer, name);
    // An absolute name is tried only as it stands.
    if (name[0] == '/') return canOpen(buffer) ? 0 : -1;
    if (canOpen(buffer)) return 0;

    char sub[kPathBufferSize];
    // The subdirectory candidate is built once; when it does not fit, each directory is tried with
    // the plain name only.
    const bool haveSub = formatPath(sub, sizeof sub, "VANTREL/%s", name);
    static const char* const vars[] = {"USERPROFILE", "HOMEPATH", "ALLUSERSPROFILE", "APPDATA"};
    for (const char* var : vars) {
        const char* dir = getenv(var);
        if (dir == nullptr) continue;
        // Each directory is joined with a backslash unless it already ends in '\' or '/', first
        // with the subdirectory candidate and then with the plain name.
        const bool joined = endsWith(dir, "\\/");
        if (haveSub && (joined ? formatPath(buffer, size, "%s%s", dir, sub) : formatPath(buffer, size, "%s\\%s", dir, sub)) &&
            canOpen(buffer))
            return 0;
        if ((joined ? formatPath(buffer, size, "%s%s", dir, name) : formatPath(buffer, size, "%s\\%s", dir, name)) &&
            canOpen(buffer))
            return 0;
    }

    const char* path = getenv("PATH");
    // PATH is split at ':', empty entries are skipped, and '/' is added unless the entry already
    // ends with one.
    for (const char* p = path; p != nullptr && *p != '\0';) {
        const char* end = strchr(p, ':');
        const size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        if (n > 0 && n < static_cast<size_t>(INT_MAX)) {
            const char* sep = p[n - 1] == '/' ? "" : "/";
            if (formatPath(buffer, size, "%.*s%s%s", static_cast<int>(n), p, sep, name) && canOpen(buffer)) return 0;
        }
        if (end == nullptr) break;
        p = end + 1;
    }
    return -1;
}

// A file not found by cfg_findfile gives QXCFG_ERR_NOTFOUND; a failed load frees the partial data
// and leaves *handle null.
int cfg_init(ConfigData** handle, const char* name) {
    if (handle == nullptr) return QXCFG_ERR_LOAD;
    *handle = nullptr;
    char path[kPathBufferSize];
    if (cfg_findfile(name, path, sizeof path) != 0) return QXCFG_ERR_NOTFOUND;
    lprintf4("QXConfig.cfg_init() - loading %s (%s)\n", name, path);
    const int rc = intinit(handle, path, true);
    if (rc != 0) cfg_free(handle);
    return rc;
}

int cfg_initmem(ConfigData** handle, const char* text) {
    if (handle == nullptr) return QXCFG_ERR_LOAD;
    *handle = nullptr;
    if (text == nullptr) return QXCFG_ERR_LOAD;
    const int rc = intinitmem(handle, text);
    if (rc != 0) cfg_free(handle);
    return rc;
}

// Attempts, in order: the name as given relative to the working directory, the variable's value as
// a file, the value joined with the name, and finally the cfg_init search. Each retry first frees
// the previous partial result, and the quiet loads leave logging to the final failure only.
int cfg_envinit(ConfigData** handle, const char* name, const char* envName) {
    if (handle == nullptr) return QXCFG_ERR_LOAD;
    *handle = nullptr;
    int rc = intinit(handle, name, false);
    if (rc != 0 && envName != nullptr) {
        const char* value = getenv(envName);
        if (value != nullptr) {
            // Candidates that do not fit the buffer are not tried.
            char path[kPathBufferSize];
            if (formatPath(path, sizeof path, "%s", value)) {
                cfg_free(handle);
                rc = intinit(handle, path, false);
            }
            if (rc != 0 && name != nullptr &&
                formatPath(path, sizeof path, "%s%s%s", value, endsWith(value, "/") ? "" : "/", name)) {
                cfg_free(handle);
                rc = intinit(handle, path, false);
            }
        }
    }
    if (rc != 0) {
        cfg_free(handle);
        rc = cfg_init(handle, name);
    }
    if (rc != 0) {
        lprintf3("QXConfig.cfg_envinit(%s, %s): File %s not found in env %s nor in path\n", name ? name : "(null)",
                 envName ? envName : "(null)", name ? name : "(null)", envName ? envName : "(null)");
    }
    return rc;
}

// An unknown name selects the global section and returns -1; a null or empty name selects it and
// returns 0, because the global section matches an empty name.
int cfg_setsection(ConfigData* cfg, const char* name) {
    if (cfg == nullptr) return fail(ENOENT);
    if (name == nullptr) name = "";
    ConfigSection* s = findSectionN(cfg, name, strlen(name));
    cfg->currentSection = s != nullptr ? s : cfg->firstSection;
    return s != nullptr ? 0 : -1;
}

const char* search_for(ConfigData* cfg, const char* key, int length) {
    if (cfg == nullptr || key == nullptr || length < 0) return nullptr;
    const size_t n = strnlen(key, static_cast<size_t>(length));
    // "[section]key" looks only in that section, skips the blanks after ']' and bypasses the
    // loaded-flag check; length bounds the key, and strnlen stops earlier at a NUL.
    if (n > 0 && key[0] == '[') {
        const char* close = static_cast<const char*>(memchr(key + 1, ']', n - 1));
        if (close == nullptr) return nullptr;
        const ConfigSection* s = findSectionN(cfg, key + 1, static_cast<size_t>(close - key - 1));
        if (s == nullptr) return nullptr;
        const char* k = close + 1;
        const char* end = key + n;
        while (k < end && isBlank(*k)) ++k;
        const size_t kn = static_cast<size_t>(end - k);
        return findEntry(s, hashNameN(k, static_cast<int>(kn)), k, kn);
    }
    if ((cfg->cfg_flag & 3) != QXCFG_LOADED) {
        lprintf1("QXConfig.search_for(): %.*sConfigData not initialized, cfg_flag corrupted(%x)\n", static_cast<int>(n),
                 key, static_cast<unsigned>(cfg->cfg_flag));
        return nullptr;
    }
    const uint32_t h = hashNameN(key, static_cast<int>(n));
    const char* value = findEntry(cfg->currentSection, h, key, n);
    // Falling back to the global section makes its keys defaults for every section.
    if (value == nullptr && cfg->currentSection != cfg->firstSection) value = findEntry(cfg->firstSection, h, key, n);
    return value;
}

int cfg_getint(ConfigData* cfg, const char* key, uint32_t* out) {
    int64_t v = 0;
    const int rc = getNumber(cfg, key, out != nullptr, &v);
    // Only the low 32 bits are kept, e.g. 4294967297 becomes 1.
    if (rc == 0) *out = static_cast<uint32_t>(v);
    return rc;
}

int cfg_getbyte(ConfigData* cfg, const char* key, uint8_t* out) {
    int64_t v = 0;
    const int rc = getNumber(cfg, key, out != nullptr, &v);
    // Only the low byte is kept, e.g. 300 becomes 44.
    if (rc == 0) *out = static_cast<uint8_t>(v);
    return rc;
}

int cfg_getint64(ConfigData* cfg, const char* key, int64_t* out) {
    int64_t v = 0;
    const int rc = getNumber(cfg, key, out != nullptr, &v);
    if (rc == 0) *out = v;
    return rc;
}

int cfg_getstr(ConfigData* cfg, const char* key, char* buffer, int size) {
    int rc = 0;
    const char* value = lookupConfig(cfg, key, &rc);
    if (value == nullptr) return rc;
    const size_t length = strlen(value);
    // The buffer must be longer than the value, so "abc" needs size 4. The size is checked before
    // the buffer, so a null buffer with too small a size gives E2BIG.
    if (size <= 0 || length >= static_cast<size_t>(size)) {
        lprintf3("QXConfig.cfg:getstr(%s): result buffer too small, got %d bytes, need %d bytes\n", key, size,
                 length > INT_MAX ? INT_MAX : static_cast<int>(length));
        return fail(E2BIG);
    }
    if (buffer == nullptr) return fail(EBADF);
    memcpy(buffer, value, length + 1);
    return 0;
}

// The caller owns the returned copy and releases it with cfg_freestr; *length leaves out the
// terminator.
int cfg_getlongstr(ConfigData* cfg, const char* key, char** result, int* length) {
    if (cfg == nullptr) return fail(ENOENT);
    if (result == nullptr || length == nullptr) {
        lprintf3("QXConfig.cfg:getlongstr(%s): bad parameters ppszResult (%p), piResultLen(%p)\n",
                 key ? key : "(null)", static_cast<void*>(result), static_cast<void*>(length));
        return fail(EBADF);
    }
    int rc = 0;
    const char* value = lookupConfig(cfg, key, &rc);
    if (value == nullptr) return rc;
    const size_t n = strlen(value);
    // Room for the terminator also makes an empty value a valid block.
    void* block = nullptr;
    if (n >= static_cast<size_t>(INT_MAX) || MallocMem(&block, static_cast<int>(n + 1)) != 0) {
        lprintf3("QXConfig.cfg:getlongstr(%s): out of memory, cannot malloc %d bytes\n", key,
                 n >= static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n + 1));
        *result = nullptr;
        return fail(ENOMEM);
    }
    memcpy(block, value, n + 1);
    *result = static_cast<char*>(block);
    *length = static_cast<int>(n);
    return 0;
}

// Items are separated by ';' as skipItem finds them. The first byte of each destination is read as
// its type code before being overwritten: numeric codes evaluate the item, and the text code
// stores a new block of the item without its leading blanks. A null destination or an unknown code
// skips the item but still counts it. The result is the number of items handled, at most count,
// e.g. 2 for "5;x" with count 2. On -1, errno holds the cause, and destinations already filled
// keep their values.
int cfg_getvalues(ConfigData* cfg, const char* key, int count, ...) {
    int rc = 0;
    const char* value = lookupConfig(cfg, key, &rc);
    if (value == nullptr) return -1;
    va_list ap;
    va_start(ap, count);
    int items = 0;
    for (const char* item = value; items < count && *item != '\0'; ++items) {
        void* dest = va_arg(ap, void*);
        const char* end = skipItem(item);
        const char* next = *end == ';' ? end + 1 : end;
        const unsigned char code = dest != nullptr ? *static_cast<unsigned char*>(dest) : 0;
        if (code == QXCFG_VALUE_U8 || code == QXCFG_VALUE_U32 || code == QXCFG_VALUE_I64) {
            int64_t v = 0;
            rc = evaluateExpression(cfg, item, &v);
            if (rc != 0) {
                va_end(ap);
                fail(rc);
                return -1;
            }
            if (code == QXCFG_VALUE_U8)
                *static_cast<uint8_t*>(dest) = static_cast<uint8_t>(v);
            else if (code == QXCFG_VALUE_U32)
                *static_cast<uint32_t*>(dest) = static_cast<uint32_t>(v);
            else
                *static_cast<int64_t*>(dest) = v;
        } else if (code == QXCFG_VALUE_TEXT) {
            const char* start = item;
            while (isBlank(*start)) ++start;
            if (start > end) start = end;
            const size_t n = static_cast<size_t>(end - start);
            void* block = nullptr;
            if (n >= static_cast<size_t>(INT_MAX) || MallocMem(&block, static_cast<int>(n + 1)) != 0) {
                va_end(ap);
                fail(ENOMEM);
                return -1;
            }
            memcpy(block, start, n);
            static_cast<char*>(block)[n] = '\0';
            *static_cast<char**>(dest) = static_cast<char*>(block);
        }
        item = next;
    }
    va_end(ap);
    return items;
}

void cfg_freestr(char* text) {
    // Also accepts a pointer that still equals the text type code, so a destination that
    // cfg_getvalues never filled can be passed as it is.
    if (text == nullptr || text == reinterpret_cast<char*>(QXCFG_VALUE_TEXT)) return;
    void* p = text;
    FreeMem(&p);
}

int cfg_enumsections(ConfigData* cfg, cfg_sectioncallback callback, void* context) {
    if (cfg == nullptr || callback == nullptr || (cfg->cfg_flag & 3) != QXCFG_LOADED) return 0;
    int calls = 0;
    // The global section is skipped, and the count includes the call whose 0 result stops the
    // walk.
    for (ConfigSection* s = cfg->firstSection->next; s != nullptr; s = s->next) {
        ++calls;
        if (callback(s->name, context) == 0) break;
    }
    return calls;
}

int cfg_enumsections2(ConfigData* cfg, cfg_sectioncallback2 callback, void* context) {
    if (cfg == nullptr || callback == nullptr || (cfg->cfg_flag & 3) != QXCFG_LOADED) return 0;
    int calls = 0;
    for (ConfigSection* s = cfg->firstSection->next; s != nullptr; s = s->next) {
        ++calls;
        if (callback(cfg, s->name, context) == 0) break;
    }
    return calls;
}

int cfg_enumkeys(ConfigData* cfg, cfg_keycallback callback, void* context) {
    if (cfg == nullptr || callback == nullptr || (cfg->cfg_flag & 3) != QXCFG_LOADED) return 0;
    const ConfigSection* s = cfg->currentSection;
    if (s == nullptr || s->buffer == nullptr) return 0;
    int calls = 0;
    char key[kKeyBufferSize];
    // Only the current section is walked; each key is its text up to the first blank, tab or '='.
    // Keys longer than 4094 bytes are logged and skipped without being counted.
    for (const char* p = s->buffer; p < s->writeEnd;) {
        const char* text = p + 4;
        const size_t textLength = strlen(text);
        p = text + textLength + 1;
        const size_t n = strcspn(text, " \t=");
        if (n > kKeyBufferSize - 2) {
            lprintf3("%s(): cannot enumerate key '%.*s', Buffer too small (%ld < %ld)\n", "cfg_enumkeys", 512, text,
                     static_cast<long>(kKeyBufferSize), static_cast<long>(n));
            continue;
        }
        memcpy(key, text, n);
        key[n] = '\0';
        ++calls;
        if (callback(cfg, key, context) == 0) break;
    }
    return calls;
}

// %NAME% is replaced by the environment value; $NAME$ goes to registryLookup, which never
// resolves, so it stays. A doubled delimiter gives one, an unmatched delimiter is copied
// literally, and an unknown name keeps its delimiters. With HOME=/h, "a%HOME%b%%c$X" becomes
// "a/hb%c$X".
int subst_environment(const char* in, char* out, int size) {
    if (out == nullptr || size <= 0) return -1;
    if (in == nullptr || *in == '\0') {
        out[0] = '\0';
        return 0;
    }
    Text result;
    size_t want = 0;
    bool ok = true;
    for (const char* p = in; ok && *p != '\0';) {
        const size_t literal = strcspn(p, "%$");
        ok = literal == 0 || result.append(p, literal, &want);
        p += literal;
        if (!ok || *p == '\0') break;
        const char delim = *p;
        if (p[1] == delim) {
            ok = result.append(p, 1, &want);
            p += 2;
            continue;
        }
        const char* close = strchr(p + 1, delim);
        if (close == nullptr) {
            ok = result.append(p, 1, &want);
            ++p;
            continue;
        }
        const size_t n = static_cast<size_t>(close - p - 1);
        const char* v = delim == '%' ? environmentLookup(p + 1, n) : registryLookup(p + 1, n);
        ok = v != nullptr ? result.append(v, strlen(v), &want) : result.append(p, n + 2, &want);
        p = close + 1;
    }
    if (!ok) {
        lprintf1("subst_environment(): cannot malloc()\n");
        return -1;
    }
    // A result longer than size - 1 is cut without an error, so a short buffer silently loses the
    // tail.
    const size_t n = result.length < static_cast<size_t>(size - 1) ? result.length : static_cast<size_t>(size - 1);
    if (n > 0) memcpy(out, result.data, n);
    out[n] = '\0';
    return 0;
}

}  // extern "C"
