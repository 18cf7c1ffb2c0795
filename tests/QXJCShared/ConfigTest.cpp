// INI configuration reader: syntax, sections, getters, files and search path.
#include "QXJCShared/QXConfig.h"
#include "QXJCShared/mallocmem.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "LogTestSupport.h"

namespace {

using qxjc_test::countOf;
using qxjc_test::LogCapture;
using qxjc_test::ScopedEnv;
using qxjc_test::TempDir;

// Owns one loaded configuration. The text constructor loads from memory and keeps the load result
// for rc(); the default constructor leaves the handle null for cfg_init or cfg_envinit through
// handle(). The destructor frees whatever is held, and a null handle is accepted there, as the
// free tests show.
class Config {
public:
    explicit Config(const std::string& text) { rc_ = cfg_initmem(&cfg_, text.c_str()); }
    Config() = default;
    ~Config() { cfg_free(&cfg_); }
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    ConfigData* get() const { return cfg_; }
    ConfigData** handle() { return &cfg_; }
    int rc() const { return rc_; }

    // Reads through an 8192-byte buffer; any nonzero result from cfg_getstr, whether a missing key
    // or a too small buffer, becomes nullopt, so tests compare against std::nullopt for both.
    std::optional<std::string> str(const char* key) const {
        std::vector<char> buffer(8192);
        if (cfg_getstr(cfg_, key, buffer.data(), static_cast<int>(buffer.size())) != 0) return std::nullopt;
        return std::string(buffer.data());
    }

private:
    ConfigData* cfg_ = nullptr;
    int rc_ = 0;
};

// Binary mode writes the bytes unchanged, so CR LF pairs and embedded zero bytes reach the loader
// as given.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// The cases show that lookups ignore case. In a value, '#' starts a note unless escaped, and the
// backslash then stays; in a key, an escaped '#' or backslash is unescaped and an escaped '=' ends
// the key. ';' starts no note. Blanks around key and value are trimmed, inner ones kept. A key
// with an inner blank is found only by its full text.
TEST(ConfigSyntax, LinesBecomeKeysAndValues) {
    struct Case {
        const char* text;
        const char* key;
        const char* value;  // null: the key is not found
    };
    const Case cases[] = {
        {"Key = 5 ; note", "Key", "5 ; note"},
        {"Key = a#b", "key", "a"},
        {"Key = a\\#b", "KEY", "a\\#b"},
        {"key\\#x = 1", "key#x", "1"},
        {"a\\\\b = 1", "a\\b", "1"},
        {"k\\=ey = v", "k", "ey = v"},
        {"k = a=b;c  d", "k", "a=b;c  d"},
        {"  Spaced   =   v  w  ", "spaced", "v  w"},
        {"\tk\t=\tv\t", "k", "v"},
        // Empty values and empty keys are values like any other.
        {"Empty =", "Empty", ""},
        {"Empty =   # only a note", "Empty", ""},
        {"= 7", "", "7"},
        // Continued lines keep the second line's leading blanks.
        {"Key = x \\\ny\n", "Key", "x y"},
        {"Key = x \\\n  y\n", "Key", "x   y"},
        {"Key = a\\\nb\\\nc\nnext = 1", "Key", "abc"},
        // Memory text: a CR LF run ends a line, an LF CR run does not.
        {"a = 1\r\nb = 2\r\n", "b", "2"},
        {"a = 1\n\rb = 2", "a", "1\n\rb = 2"},
        {"a = 1\n\rb = 2", "b", nullptr},
        {"\n\n   \n# comment\nk = v\n\n", "k", "v"},
        {"noequals\nk = 1", "noequals", nullptr},
        {"spaced key = 1", "spaced key", "1"},
        {"spaced key = 1", "spaced", nullptr},
    };
    // rc 0 is required first, so a failed load is never mistaken for a missing key; a null
    // expected value means the lookup must fail.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Config cfg(c.text);
        ASSERT_EQ(cfg.rc(), 0);
        const std::optional<std::string> got = cfg.str(c.key);
        if (c.value == nullptr) {
            EXPECT_FALSE(got.has_value());
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, c.value);
        }
    }
}

// An unclosed header and a line without '=' are each logged once and skipped, while the key after
// them still loads.
TEST(ConfigSyntax, BadLinesAreLoggedAndSkipped) {
    LogCapture log(3);
    Config cfg("[abc\njust text\nafter = 1\n");
    ASSERT_EQ(cfg.rc(), 0);
    EXPECT_EQ(cfg.str("after"), "1");
    const std::string text = log.text();
    EXPECT_EQ(countOf(text, "QXConfig.preprocess_line(): wrong syntax: \"[abc\", expecting [section], missing ']'\n"), 1);
    EXPECT_EQ(countOf(text, "QXConfig.preprocess_line(): wrong syntax: \"just text\", expecting \"key = value\" or [section]\n"),
              1);
    // -1 shows that the broken '[abc' header opened no section.
    EXPECT_EQ(cfg_setsection(cfg.get(), "abc"), -1);
}

// Shared fixture: global keys with a duplicate, Other written twice in different case, a header
// with text after its bracket, and an unclosed '[abc=1' line that, unlike '[abc', still opens a
// section named abc=1.
const char kSections[] =
    "name = global\n"
    "dup = first\n"
    "dup = second\n"
    "[Other]\n"
    "name = other\n"
    "x = 1\n"
    "[Third] extra\n"
    "t = 3\n"
    "[other]\n"
    "y = 2\n"
    "[abc=1\n"
    "z = 26\n";

// A plain key looks in the current section, then in the global part. dup resolves to its first
// definition, and x, held only by Other, is not found while no section is selected.
TEST(ConfigSections, LookupsSearchCurrentThenGlobal) {
    Config cfg(kSections);
    ASSERT_EQ(cfg.rc(), 0);
    ConfigData* c = cfg.get();

    EXPECT_EQ(cfg.str("dup"), "first");
    EXPECT_EQ(cfg.str("x"), std::nullopt);

    // Section names match without regard to case.
    EXPECT_EQ(cfg_setsection(c, "OTHER"), 0);
    EXPECT_EQ(cfg.str("name"), "other");
    EXPECT_EQ(cfg.str("y"), "2");  // a repeated header adds to the same section
    EXPECT_EQ(cfg.str("dup"), "first");

    EXPECT_EQ(cfg_setsection(c, "Third"), 0);
    EXPECT_EQ(cfg.str("name"), "global");
    EXPECT_EQ(cfg.str("t"), "3");

    EXPECT_EQ(cfg_setsection(c, "Other"), 0);
    // A failed switch returns -1 and leaves no section selected, so name falls back to the global
    // value.
    EXPECT_EQ(cfg_setsection(c, "nope"), -1);
    EXPECT_EQ(cfg.str("name"), "global");
    EXPECT_EQ(cfg_setsection(c, "Other"), 0);
    // An empty name selects the global part again and returns 0.
    EXPECT_EQ(cfg_setsection(c, ""), 0);
    EXPECT_EQ(cfg.str("name"), "global");

    // Explicit sections search only that section.
    EXPECT_EQ(cfg.str("[other]y"), "2");
    EXPECT_EQ(cfg.str("[Third]  t"), "3");
    EXPECT_EQ(cfg.str("[abc=1]z"), "26");
    // dup exists only globally, and the bracket form does not fall back to the global part.
    EXPECT_EQ(cfg.str("[Other]dup"), std::nullopt);
    // Without ']' the text is no section reference and finds nothing.
    EXPECT_EQ(cfg.str("[Other"), std::nullopt);
    EXPECT_EQ(cfg.str("[]name"), "global");

    // A null configuration gives ENOENT both as the return value and in errno.
    errno = 0;
    EXPECT_EQ(cfg_setsection(nullptr, "Other"), ENOENT);
    EXPECT_EQ(errno, ENOENT);
}

// 79 characters is the longest accepted section name. One more fails the whole load with
// QXCFG_ERR_SECTION, leaves the handle null, logs the name and frees the blocks already taken for
// the global line before it, which the block count checks.
TEST(ConfigSections, NameLengthLimit) {
    const std::string name79(79, 's');
    Config ok("[" + name79 + "]\nk = 1\n");
    ASSERT_EQ(ok.rc(), 0);
    EXPECT_EQ(ok.str(("[" + name79 + "]k").c_str()), "1");

    LogCapture log(1);
    const int blocks = CountGlobalMemBlocks();
    const std::string name80(80, 's');
    Config tooLong("a = 1\n[" + name80 + "]\nk = 1\n");
    EXPECT_EQ(tooLong.rc(), QXCFG_ERR_SECTION);
    EXPECT_EQ(tooLong.get(), nullptr);
    EXPECT_EQ(CountGlobalMemBlocks(), blocks);
    EXPECT_EQ(countOf(log.text(), "QXConfig.cfg_initmem(): SectionName (" + name80 + ") too long\n"), 1);
}

// cfg_enumsections calls back once per distinct section in file order, merging Other and other,
// and skips the global part; it returns the number of calls.
TEST(ConfigSections, Enumerations) {
    Config cfg(kSections);
    std::vector<std::string> seen;
    auto collect = [](const char* name, void* ctx) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(name);
        return 1;
    };
    EXPECT_EQ(cfg_enumsections(cfg.get(), collect, &seen), 3);
    EXPECT_EQ(seen, (std::vector<std::string>{"Other", "Third", "abc=1"}));

    struct Stop {
        ConfigData* cfg;
        int calls;
    } stop{cfg.get(), 0};
    // Returning 0 stops the walk, and the count includes the stopping call: stopping at the second
    // call gives 2.
    auto stopAtSecond = [](ConfigData* c, const char*, void* ctx) {
        auto* s = static_cast<Stop*>(ctx);
        EXPECT_EQ(c, s->cfg);
        return ++s->calls < 2 ? 1 : 0;
    };
    EXPECT_EQ(cfg_enumsections2(cfg.get(), stopAtSecond, &stop), 2);
    EXPECT_EQ(cfg_enumsections(nullptr, collect, &seen), 0);

    // The 5000-character key exceeds the 4096-byte buffer cfg_enumkeys reports. It is logged with
    // its first 512 characters and skipped, so 4 of the 5 keys come back, the duplicate twice and
    // the spaced key by its first word.
    const std::string longKey(5000, 'k');
    Config keys("dup = 1\ndup = 2\nspaced key = 3\n" + longKey + " = 4\nlast = 5\n");
    LogCapture log(3);
    seen.clear();
    auto collectKeys = [](ConfigData*, const char* key, void* ctx) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(key);
        return 1;
    };
    EXPECT_EQ(cfg_enumkeys(keys.get(), collectKeys, &seen), 4);
    EXPECT_EQ(seen, (std::vector<std::string>{"dup", "dup", "spaced", "last"}));
    EXPECT_EQ(countOf(log.text(), "cfg_enumkeys(): cannot enumerate key '" + longKey.substr(0, 512) +
                                      "', Buffer too small (4096 < 5000)\n"),
              1);
    stop = Stop{keys.get(), 0};
    EXPECT_EQ(cfg_enumkeys(keys.get(), stopAtSecond, &stop), 2);
}

TEST(ConfigGetters, TextGetters) {
    Config cfg("k = 123456789\nempty =\n");
    ConfigData* c = cfg.get();
    {
        LogCapture log(3);
        char buffer[10];
        memset(buffer, 'Z', sizeof buffer);
        errno = 0;
        // 9 bytes hold 8 characters plus the terminator, but the value has 9 characters: E2BIG is
        // returned and set in errno, the buffer stays untouched, and a log line names the given
        // size.
        EXPECT_EQ(cfg_getstr(c, "k", buffer, 9), E2BIG);
        EXPECT_EQ(errno, E2BIG);
        EXPECT_EQ(buffer[0], 'Z');
        EXPECT_EQ(countOf(log.text(), "QXConfig.cfg:getstr(k): result buffer too small, got 9 bytes, need 9 bytes\n"), 1);
        EXPECT_EQ(cfg_getstr(c, "k", buffer, 10), 0);
        EXPECT_STREQ(buffer, "123456789");
        // A 1-byte buffer is enough for an empty value, which needs only the terminator.
        EXPECT_EQ(cfg_getstr(c, "empty", buffer, 1), 0);
        EXPECT_STREQ(buffer, "");
        EXPECT_EQ(cfg_getstr(c, "missing", buffer, 10), ENOENT);
        EXPECT_EQ(cfg_getstr(nullptr, "k", buffer, 10), ENOENT);
    }

    // cfg_getlongstr allocates a copy sized to the value and reports the length without the
    // terminator; each copy goes back through cfg_freestr, and the unchanged block count proves
    // none is left.
    const int blocks = CountGlobalMemBlocks();
    char* text = nullptr;
    int length = -1;
    EXPECT_EQ(cfg_getlongstr(c, "k", &text, &length), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "123456789");
    EXPECT_EQ(length, 9);
    cfg_freestr(text);

    // An empty value is a value: an empty text, not a failure.
    text = nullptr;
    EXPECT_EQ(cfg_getlongstr(c, "empty", &text, &length), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(length, 0);
    cfg_freestr(text);
    EXPECT_EQ(CountGlobalMemBlocks(), blocks);

    EXPECT_EQ(cfg_getlongstr(c, "missing", &text, &length), ENOENT);
    EXPECT_EQ(cfg_getlongstr(nullptr, "k", &text, &length), ENOENT);
    LogCapture log(3);
    errno = 0;
    // A null result pointer is EBADF rather than ENOENT, with errno set and a log line naming the
    // parameter.
    EXPECT_EQ(cfg_getlongstr(c, "k", nullptr, &length), EBADF);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(countOf(log.text(), "QXConfig.cfg:getlongstr(k): bad parameters ppszResult ("), 1);
    // cfg_freestr must accept both null and the QXCFG_VALUE_TEXT marker that unread text outputs
    // keep.
    cfg_freestr(nullptr);
    cfg_freestr(reinterpret_cast<char*>(QXCFG_VALUE_TEXT));
}

// An empty value reads as 1, a hex literal is accepted, and the key matches regardless of case; a
// missing key or a null output leaves v at its previous 99.
TEST(ConfigGetters, IntegerGettersReadEmptyAndMissingValues) {
    Config cfg("empty =\nn = 0x20\n");
    uint32_t v = 99;
    EXPECT_EQ(cfg_getint(cfg.get(), "empty", &v), 0);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(cfg_getint(cfg.get(), "N", &v), 0);
    EXPECT_EQ(v, 32u);
    v = 99;
    errno = 0;
    EXPECT_EQ(cfg_getint(cfg.get(), "missing", &v), ENOENT);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(cfg_getint(nullptr, "n", &v), ENOENT);
    EXPECT_EQ(cfg_getint(cfg.get(), "n", nullptr), EBADF);
    EXPECT_EQ(v, 99u);
}

TEST(ConfigGetters, ValueLists) {
    Config cfg("list = 7;abc;;0x10\nshort = 7;a\nescaped = a\\;b;  c ;d\nnum = 1;2\n");
    ConfigData* c = cfg.get();
    const int blocks = CountGlobalMemBlocks();

    // Each output starts out holding a QXCFG_VALUE_* code that selects what is stored into it; the
    // return is the number of ';'-separated items read.
    uint32_t n = QXCFG_VALUE_U32;
    char* s1 = reinterpret_cast<char*>(QXCFG_VALUE_TEXT);
    char* s2 = reinterpret_cast<char*>(QXCFG_VALUE_TEXT);
    uint8_t b = QXCFG_VALUE_U8;
    // Trace: '7' goes to n, 'abc' and the empty third item to newly allocated texts, and '0x10' to
    // b as 16.
    EXPECT_EQ(cfg_getvalues(c, "list", 4, &n, &s1, &s2, &b), 4);
    EXPECT_EQ(n, 7u);
    EXPECT_STREQ(s1, "abc");
    EXPECT_STREQ(s2, "");
    EXPECT_EQ(b, 16);
    cfg_freestr(s1);
    cfg_freestr(s2);

    n = QXCFG_VALUE_U32;
    s1 = reinterpret_cast<char*>(QXCFG_VALUE_TEXT);
    EXPECT_EQ(cfg_getvalues(c, "short", 2, &n, &s1), 2);
    EXPECT_EQ(n, 7u);
    EXPECT_STREQ(s1, "a");
    cfg_freestr(s1);

    s1 = s2 = reinterpret_cast<char*>(QXCFG_VALUE_TEXT);
    EXPECT_EQ(cfg_getvalues(c, "escaped", 2, &s1, &s2), 2);
    // An escaped ';' stays inside the item with its backslash; leading blanks of an item are
    // dropped but trailing ones kept, so '  c ' becomes 'c '. Only 2 items are asked for, so 'd'
    // is never read.
    EXPECT_STREQ(s1, "a\\;b");
    EXPECT_STREQ(s2, "c ");
    cfg_freestr(s1);
    cfg_freestr(s2);

    // Reading stops at the end of the value; an unknown code stores nothing.
    int64_t wide = QXCFG_VALUE_I64;
    uint32_t unknown = 3;
    s1 = reinterpret_cast<char*>(QXCFG_VALUE_TEXT);
    // num has two items: 1 goes to the output with the unknown code 3, which stays 3, and 2 goes
    // to wide. The text output finds no item left and keeps its marker, so the call returns 2.
    EXPECT_EQ(cfg_getvalues(c, "num", 3, &unknown, &wide, &s1), 2);
    EXPECT_EQ(unknown, 3u);
    EXPECT_EQ(wide, 2);
    EXPECT_EQ(s1, reinterpret_cast<char*>(QXCFG_VALUE_TEXT));
    cfg_freestr(s1);
    EXPECT_EQ(CountGlobalMemBlocks(), blocks);

    errno = 0;
    // A missing key returns -1, not an errno code, and reports ENOENT through errno.
    EXPECT_EQ(cfg_getvalues(c, "missing", 1, &n), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(cfg_getvalues(nullptr, "num", 1, &n), -1);
}

TEST(ConfigGetters, LookupsNeedACompletedLoad) {
    Config cfg("k = 1\n[S]\nk = 2\n");
    LogCapture log(1);
    // Clearing cfg_flag makes plain lookups and enumeration refuse with ENOENT and a log line,
    // while the explicit [S]k form still answers.
    cfg.get()->cfg_flag = 0;
    uint32_t v = 0;
    EXPECT_EQ(cfg_getint(cfg.get(), "k", &v), ENOENT);
    EXPECT_EQ(countOf(log.text(), "QXConfig.search_for(): kConfigData not initialized, cfg_flag corrupted(0)\n"), 1);
    EXPECT_EQ(cfg.str("[S]k"), "2");  // the explicit form does not test the flag
    EXPECT_EQ(cfg_enumsections(cfg.get(), [](const char*, void*) { return 1; }, nullptr), 0);
}

TEST(ConfigLoad, FailuresLeaveNothingBehind) {
    const int blocks = CountGlobalMemBlocks();
    static ConfigData stale;
    ConfigData* cfg = &stale;  // overwritten, never freed
    // Each failed load sets the handle to null, even when it held a pointer, and keeps no blocks.
    EXPECT_EQ(cfg_initmem(&cfg, nullptr), QXCFG_ERR_LOAD);
    EXPECT_EQ(cfg, nullptr);
    EXPECT_EQ(cfg_initmem(nullptr, "a = 1"), QXCFG_ERR_LOAD);
    EXPECT_EQ(cfg_initmem(&cfg, ("[" + std::string(200, 'x') + "]").c_str()), QXCFG_ERR_SECTION);
    EXPECT_EQ(cfg, nullptr);
    EXPECT_EQ(cfg_init(&cfg, "/nonexistent/qx/Tablet.ini"), QXCFG_ERR_NOTFOUND);
    EXPECT_EQ(cfg, nullptr);
    EXPECT_EQ(CountGlobalMemBlocks(), blocks);

    // Entries beyond the first buffer, in several sections, free cleanly.
    std::string big;
    // key1998 lands in s2 because the header written just before it comes from the previous
    // iteration: 1997 % 7 = 2.
    for (int i = 0; i < 2000; ++i) big += "key" + std::to_string(i) + " = " + std::to_string(i) + "\n[s" + std::to_string(i % 7) + "]\n";
    ASSERT_EQ(cfg_initmem(&cfg, big.c_str()), 0);
    uint32_t v = 0;
    EXPECT_EQ(cfg_getint(cfg, "[s2]key1998", &v), 0);
    EXPECT_EQ(v, 1998u);
    EXPECT_EQ(cfg_free(&cfg), 0);
    EXPECT_EQ(cfg, nullptr);
    // Freeing twice, or through a null handle, returns 0.
    EXPECT_EQ(cfg_free(&cfg), 0);
    EXPECT_EQ(cfg_free(nullptr), 0);
    EXPECT_EQ(CountGlobalMemBlocks(), blocks);
}

TEST(ConfigHash, IgnoresCase) {
    // Case does not change the hash; hashNameN hashes only the first n characters, so 'aBcdef'
    // with 3 equals 'abc', and the empty name hashes to 0.
    EXPECT_EQ(hashName("abc"), 403683u);
    EXPECT_EQ(hashName("ABC"), 403683u);
    EXPECT_EQ(hashNameN("aBcdef", 3), 403683u);
    EXPECT_EQ(hashName(""), 0u);
}

TEST(ConfigFiles, ReadsFilesWithLongLinesAndMarks) {
    TempDir dir;
    const std::string longValue(1000, 'v');
    const std::string plain = dir.file("plain.ini");
    // The file mixes CR LF endings, a blank line, a 1000-character value, a continuation of more
    // than 600 characters and a last line without a newline; all of them load.
    writeFile(plain, "a = 1\r\n\r\nlong = " + longValue + "\r\ncont = " + std::string(300, 'c') + " \\\n" +
                         std::string(300, 'd') + "\n[S]\nb = 2");
    {
        LogCapture log(4);
        Config cfg;
        ASSERT_EQ(cfg_init(cfg.handle(), plain.c_str()), 0);
        EXPECT_EQ(cfg.str("a"), "1");
        EXPECT_EQ(cfg.str("long"), longValue);
        EXPECT_EQ(cfg.str("cont"), std::string(300, 'c') + " " + std::string(300, 'd'));
        EXPECT_EQ(cfg.str("[S]b"), "2");
        const std::string text = log.text();
        EXPECT_EQ(countOf(text, "QXConfig.cfg_init() - loading " + plain + " (" + plain + ")\n"), 1);
        EXPECT_EQ(countOf(text, "QXConfig.cfg_init(): Reading File " + plain + "\n"), 1);
    }

    const std::string utf8 = dir.file("utf8.ini");
    // The leading mark the loader reports as UTF-8 is skipped with a warning, and the key after it
    // still parses.
    writeFile(utf8, "\xEF\xBB\xBFk = 1\n");
    {
        LogCapture log(3);
        Config cfg;
        ASSERT_EQ(cfg_init(cfg.handle(), utf8.c_str()), 0);
        EXPECT_EQ(cfg.str("k"), "1");
        EXPECT_EQ(countOf(log.text(), "cfg_intinit(): UTF8 cfg-file may cause incorrect settings\n"), 1);
    }

    const int blocks = CountGlobalMemBlocks();
    for (const char* mark : {"\xFF\xFEk\0=\0", "\xFE\xFF\0k\0="}) {
        const std::string utf16 = dir.file("utf16.ini");
        // std::string(mark, 6) keeps the embedded zero bytes that a C string would cut off. Both
        // marks fail the load with QXCFG_ERR_LOAD and a null handle, and no blocks remain.
        writeFile(utf16, std::string(mark, 6));
        LogCapture log(2);
        Config cfg;
        EXPECT_EQ(cfg_init(cfg.handle(), utf16.c_str()), QXCFG_ERR_LOAD);
        EXPECT_EQ(cfg.get(), nullptr);
        EXPECT_EQ(countOf(log.text(), "cfg_intinit(): cannot read Unicode cfg-file\n"), 1);
    }
    EXPECT_EQ(CountGlobalMemBlocks(), blocks);

    // Under three bytes nothing can be an entry; the file loads empty.
    const std::string tiny = dir.file("tiny.ini");
    writeFile(tiny, "=1");
    Config cfg;
    ASSERT_EQ(cfg_init(cfg.handle(), tiny.c_str()), 0);
    EXPECT_EQ(cfg.str(""), std::nullopt);
}

// Pins the working directory and every variable the search path reads.
class SearchPath : public ::testing::Test {
protected:
    // Every ScopedEnv is given nullptr, which the empty first search shows leaves the variable
    // unset. Each test then runs inside a fresh 'work' directory, and the destructor returns to
    // the old one.
    SearchPath()
        : userProfile_("USERPROFILE", nullptr), homePath_("HOMEPATH", nullptr), allUsers_("ALLUSERSPROFILE", nullptr),
          appData_("APPDATA", nullptr), path_("PATH", nullptr), cfgEnv_("QXTEST_CFG", nullptr) {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) != nullptr) oldCwd_ = cwd;
        work_ = mkdir("work");
        EXPECT_EQ(chdir(work_.c_str()), 0);
    }
    ~SearchPath() override {
        if (!oldCwd_.empty()) {
            EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
        }
    }

    std::string mkdir(const std::string& relative) {
        const std::string path = dir_.file(relative);
        ::mkdir(path.c_str(), 0700);
        return path;
    }
    // Creates the directory if needed, writes Tablet.ini there and returns its full path for
    // comparison with find().
    std::string put(const std::string& relativeDir, const std::string& content = "k = 1\n") {
        const std::string path = mkdir(relativeDir) + "/Tablet.ini";
        writeFile(path, content);
        return path;
    }
    // An empty string means cfg_findfile found nothing that fits the 256-byte buffer.
    std::string find(const char* name = "Tablet.ini") {
        char buffer[256];
        if (cfg_findfile(name, buffer, sizeof buffer) != 0) return "";
        return buffer;
    }

    TempDir dir_;
    std::string oldCwd_;
    std::string work_;
    ScopedEnv userProfile_, homePath_, allUsers_, appData_, path_, cfgEnv_;
};

TEST_F(SearchPath, CandidatesInOrder) {
    EXPECT_EQ(find(), "");

    // PATH: empty elements skipped, a slash added where missing.
    const std::string inP2 = put("p2");
    // p1 has no file yet, so p2's file is found; once p1 has one, it wins because it comes first
    // in PATH.
    setenv("PATH", (":" + dir_.file("p1") + "::" + dir_.file("p2") + "/").c_str(), 1);
    EXPECT_EQ(find(), inP2);
    const std::string inP1 = put("p1");
    EXPECT_EQ(find(), inP1);

    // The profile variables come before PATH, in their fixed order.
    put("app");
    setenv("APPDATA", (dir_.file("app") + "/").c_str(), 1);
    EXPECT_EQ(find(), dir_.file("app") + "/Tablet.ini");
    put("home");
    setenv("HOMEPATH", (dir_.file("home") + "/").c_str(), 1);
    EXPECT_EQ(find(), dir_.file("home") + "/Tablet.ini");

    // Within one variable the VANTREL sub-folder comes first; a value
    // without a trailing separator is joined with a backslash.
    setenv("USERPROFILE", dir_.file("user").c_str(), 1);
    // user holds no file yet, so the file in home is still found; put then creates a directory
    // whose name contains the backslash, matching the joined candidate.
    EXPECT_EQ(find(), dir_.file("home") + "/Tablet.ini");
    const std::string backslashed = put("user\\VANTREL");
    EXPECT_EQ(find(), backslashed);
    setenv("USERPROFILE", (dir_.file("user2") + "/").c_str(), 1);
    put("user2");
    EXPECT_EQ(find(), dir_.file("user2") + "/Tablet.ini");
    put("user2/VANTREL");
    EXPECT_EQ(find(), dir_.file("user2") + "/VANTREL/Tablet.ini");

    // The working directory comes first of all.
    writeFile(work_ + "/Tablet.ini", "k = 2\n");
    // A match in the working directory comes back as the bare name, not a full path.
    EXPECT_EQ(find(), "Tablet.ini");
    Config cfg;
    ASSERT_EQ(cfg_init(cfg.handle(), "Tablet.ini"), 0);
    EXPECT_EQ(cfg.str("k"), "2");
}

TEST_F(SearchPath, AbsoluteLongAndUnfittingNames) {
    const std::string inPath = put("p");
    setenv("PATH", dir_.file("p").c_str(), 1);
    EXPECT_EQ(find(inPath.c_str()), inPath);
    EXPECT_EQ(find("/nonexistent/Tablet.ini"), "");  // never looked for elsewhere
    mkdir("work/Tablet.ini");                          // a directory is no candidate
    EXPECT_EQ(find(), inPath);

    LogCapture log(2);
    const std::string longName(300, 'n');
    // A 300-character name is refused outright with a log line.
    EXPECT_EQ(find(longName.c_str()), "");
    EXPECT_EQ(countOf(log.text(), "QXConfig.cfg_findfile(" + longName + "): too long\n"), 1);

    // A candidate that does not fit the buffer is skipped, not cut.
    setenv("USERPROFILE", (dir_.file(std::string(240, 'u')) + "/").c_str(), 1);
    EXPECT_EQ(find(), inPath);

    // The handle starts as a non-null dummy so that the check below shows cfg_init nulls it on
    // failure.
    ConfigData* cfg = reinterpret_cast<ConfigData*>(this);
    EXPECT_EQ(cfg_init(&cfg, "Missing.ini"), QXCFG_ERR_NOTFOUND);
    EXPECT_EQ(cfg, nullptr);
}

TEST_F(SearchPath, EnvInitTriesNameVariableAndPath) {
    const int blocks = CountGlobalMemBlocks();
    const std::string inEnvDir = put("envdir", "k = env\n");
    const std::string inPath = put("p", "k = path\n");
    setenv("PATH", dir_.file("p").c_str(), 1);

    struct Case {
        std::string value;  // of QXTEST_CFG; empty: unset
        const char* expected;
    };
    const Case cases[] = {
        {"", "path"},
        {inEnvDir, "env"},                              // the variable names the file
        {dir_.file("envdir"), "env"},                   // ... or its directory
        {dir_.file("envdir") + "/", "env"},
        {dir_.file("nothing"), "path"},                 // then the search path
        {std::string(300, 'v'), "path"},                // too long to try
        {"/" + std::string(250, 'v'), "path"},          // too long with the name
    };
    // Each case sets or unsets QXTEST_CFG and loads afresh; the expected value tells which file
    // won.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        if (c.value.empty()) {
            unsetenv("QXTEST_CFG");
        } else {
            setenv("QXTEST_CFG", c.value.c_str(), 1);
        }
        Config cfg;
        ASSERT_EQ(cfg_envinit(cfg.handle(), "Tablet.ini", "QXTEST_CFG"), 0);
        EXPECT_EQ(cfg.str("k"), c.expected);
    }

    writeFile(work_ + "/Tablet.ini", "k = cwd\n");
    {
        Config cfg;
        // With no variable name, the file in the working directory is found.
        ASSERT_EQ(cfg_envinit(cfg.handle(), "Tablet.ini", nullptr), 0);
        EXPECT_EQ(cfg.str("k"), "cwd");
    }

    LogCapture log(3);
    ConfigData* cfg = reinterpret_cast<ConfigData*>(this);
    // Found nowhere: QXCFG_ERR_NOTFOUND, a nulled handle, one log line naming the file and the
    // variable, and no blocks left.
    EXPECT_EQ(cfg_envinit(&cfg, "Missing.ini", "QXTEST_CFG"), QXCFG_ERR_NOTFOUND);
    EXPECT_EQ(cfg, nullptr);
    EXPECT_EQ(countOf(log.text(),
                      "QXConfig.cfg_envinit(Missing.ini, QXTEST_CFG): File Missing.ini not found in env QXTEST_CFG nor in path\n"),
              1);
    EXPECT_EQ(CountGlobalMemBlocks(), blocks);
}

// %NAME% becomes the variable's value and %% a single %. An unset variable, an unclosed % or a
// name containing '=' is copied unchanged; $$ becomes $, but $NAME$ is not substituted.
TEST(ConfigEnvironment, SubstitutesVariables) {
    ScopedEnv home("HOME", "/h");
    ScopedEnv value("QXTEST_V", "12");
    ScopedEnv unset("QXTEST_UNSET", nullptr);
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"%HOME%/x", "/h/x"},          {"50%%", "50%"},      {"%QXTEST_UNSET%", "%QXTEST_UNSET%"},
        {"$$5", "$5"},                 {"$HOME$", "$HOME$"}, {"100% sure", "100% sure"},
        {"a%QXTEST_V%b%QXTEST_V%", "a12b12"}, {"", ""},      {"%HOME", "%HOME"},
        {"%A=B%", "%A=B%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        char out[64];
        memset(out, 'Z', sizeof out);
        EXPECT_EQ(subst_environment(c.in, out, sizeof out), 0);
        EXPECT_STREQ(out, c.out);
    }
    char small[4];
    // The output is cut to fit: 4 bytes hold '/h/' plus the terminator, and the call still returns
    // 0.
    EXPECT_EQ(subst_environment("%HOME%/x", small, sizeof small), 0);
    EXPECT_STREQ(small, "/h/");
    // A null output, or one of size 0, gives -1.
    EXPECT_EQ(subst_environment("x", nullptr, 4), -1);
    EXPECT_EQ(subst_environment("x", small, 0), -1);
}

}  // namespace
