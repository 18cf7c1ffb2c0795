// Integer expressions, exercised through the configuration getters.
#include "QXJCShared/QXConfig.h"
#include "QXJCShared/QXExpr.h"
#include "QXJCShared/mallocmem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "LogTestSupport.h"

namespace {

// Keys the expressions may refer to; E holds the expression under test.
const char kKeys[] =
    "a = 5\n"
    "b = a * 2\n"
    "self = self + 1\n"
    "ping = pong\n"
    "pong = 1 + ping\n"
    "under_score.x = 3\n"
    "broken = 1 / 0\n";

// Loads kKeys plus 'E = expression' and a section Other holding c, so tests read E through the
// getters. The load succeeds even for bad expressions, because errors show up only when E is read.
class Expr {
public:
    explicit Expr(const std::string& expression) {
        const std::string text = std::string(kKeys) + "E = " + expression + "\n[Other]\nc = 7\n";
        rc_ = cfg_initmem(&cfg_, text.c_str());
    }
    ~Expr() { cfg_free(&cfg_); }
    Expr(const Expr&) = delete;
    Expr& operator=(const Expr&) = delete;

    int loadResult() const { return rc_; }
    ConfigData* cfg() const { return cfg_; }

private:
    ConfigData* cfg_ = nullptr;
    int rc_ = 0;
};

struct Valued {
    const char* expression;
    int64_t value;
};

TEST(Expression, ValuesFollowPrecedenceAndNumberForms) {
    // Literals wrap as well: 99999999999999999999 is 10^20 - 1, and 10^20 - 5 * 2^64 =
    // 7766279631452241920, so the case expects one less.
    const Valued cases[] = {
        // Empty operands count as 1.
        {"", 1}, {"# only a comment", 1}, {"-", -1}, {"5 +", 6},
        // Levels: product binds tighter than sum, sum tighter than the bit level.
        {"2 + 3 * 4", 14}, {"(2 + 3) * 4", 20}, {"{2 + 3} * 4", 20}, {"2 * = 3 + 4", 14},
        {"1 << 4 + 1", 32}, {"2 | 1 << 3", 24}, {"6 & 3 | 8", 10}, {"6 ^ 3", 5}, {"~0", -1}, {"- - 3", 3},
        {"10 - 2 - 3", 5}, {"64 / 4 / 2", 8},
        // Division truncates toward zero.
        {"-7 / 2", -3}, {"7 / -2", -3},
        // Literals: hexadecimal behind x, X, $ or 0x; no octal.
        {"0x1F", 31}, {"$ff", 255}, {"x10", 16}, {"010", 10}, {"0x", 0}, {"0X0x$A", 10}, {"XaB", 171},
        {"\t42", 42},
        // References, case-insensitive, and explicit sections.
        {"b", 10}, {"A * a", 25}, {"[Other]c", 7}, {"[OTHER]C + b", 17}, {"under_score.x + 1", 4},
        // The expression ends at the first token that cannot continue it.
        {"5 ; comment", 5}, {"5)", 5}, {"3 < 4", 3}, {"5 7", 5}, {"4 b", 4},
        // Shifts take the count modulo 64; ">>" keeps the sign.
        {"1 << 64", 1}, {"1 << 63", INT64_MIN}, {"-8 >> 1", -4}, {"-1 >> 70", -1}, {"x100 >> 4", 16},
        // Arithmetic wraps in two's complement.
        {"0x7fffffffffffffff + 1", INT64_MIN}, {"-0x8000000000000000", INT64_MIN},
        {"0x8000000000000000 - 1", INT64_MAX}, {"0x8000000000000000 * -1", INT64_MIN},
        {"0x8000000000000000 / -1", INT64_MIN}, {"0x4000000000000000 * 4", 0},
        {"99999999999999999999", 7766279631452241919LL},
    };
    for (const Valued& c : cases) {
        SCOPED_TRACE(c.expression);
        Expr e(c.expression);
        ASSERT_EQ(e.loadResult(), 0);
        // v starts at -12345, so a getter that returned 0 without storing fails the comparison.
        int64_t v = -12345;
        EXPECT_EQ(cfg_getint64(e.cfg(), "E", &v), 0);
        EXPECT_EQ(v, c.value);
    }
}

struct Failing {
    const char* expression;
    int code;
    const char* message;
};

TEST(Expression, ErrorsReturnErrnoLogTheReasonAndLeaveTheOutput) {
    // self and the ping/pong pair refer to themselves, and the nested evaluation ends as stack
    // overflow. broken's division error carries through the reference. c fails because it lives
    // only in Other and no section is selected.
    const Failing cases[] = {
        {"7 / 0", EINVAL, "QXConfig.getbracket() - syntax error, division by 0\n"},
        {"7 / (1 - 1)", EINVAL, "QXConfig.getbracket() - syntax error, division by 0\n"},
        {"broken + 1", EINVAL, "QXConfig.getbracket() - syntax error, division by 0\n"},
        {"(", EINVAL, "QXConfig.getbracket() - syntax error, expecting ')'\n"},
        {"(1}", EINVAL, "QXConfig.getbracket() - syntax error, expecting ')'\n"},
        {"{1", EINVAL, "QXConfig.getbracket() - syntax error, expecting '}'\n"},
        {"* 3", EINVAL, "QXConfig.getbracket() - syntax error, unknown operation (42)\n"},
        {"< 4", EINVAL, "QXConfig.getbracket() - syntax error, unknown operation (60)\n"},
        {"()", EINVAL, "QXConfig.getbracket() - syntax error, unknown operation (41)\n"},
        {"<< 1", EINVAL, "QXConfig.getbracket() - syntax error, unknown operation (3)\n"},
        {"self", EINVAL, "QXConfig.getbracket() - stack overflow\n"},
        {"2 * ping", EINVAL, "QXConfig.getbracket() - stack overflow\n"},
        {"nosuch", ENOENT, "QXConfig.gettoken() - cannot resolve reference to nosuch\n"},
        {"1 + nosuch", ENOENT, "QXConfig.gettoken() - cannot resolve reference to nosuch\n"},
        {"c", ENOENT, "QXConfig.gettoken() - cannot resolve reference to c\n"},
        {"[Missing]c", ENOENT, "QXConfig.gettoken() - cannot resolve reference to [Missing]c\n"},
        {"!", ENOENT, "QXConfig.gettoken() - cannot resolve reference to \n"},
    };
    for (const Failing& c : cases) {
        SCOPED_TRACE(c.expression);
        Expr e(c.expression);
        ASSERT_EQ(e.loadResult(), 0);
        qxjc_test::LogCapture log(3);
        const int blocks = CountGlobalMemBlocks();
        int64_t v64 = -12345;
        uint32_t v32 = 777;
        uint8_t v8 = 77;
        errno = 0;
        // All three getters return the same code and log the same message, hence the count of 3,
        // and none of them touches its output.
        EXPECT_EQ(cfg_getint64(e.cfg(), "E", &v64), c.code);
        EXPECT_EQ(errno, c.code);
        EXPECT_EQ(cfg_getint(e.cfg(), "E", &v32), c.code);
        EXPECT_EQ(cfg_getbyte(e.cfg(), "E", &v8), c.code);
        EXPECT_EQ(v64, -12345);
        EXPECT_EQ(v32, 777u);
        EXPECT_EQ(v8, 77);
        // Reference names never outlive an evaluation, also one that fails.
        EXPECT_EQ(CountGlobalMemBlocks(), blocks);
        EXPECT_EQ(qxjc_test::countOf(log.text(), c.message), 3);
    }
}

TEST(Expression, NestingIsBoundedByDepthNotByStackSize) {
    // Within the bound, deep nesting evaluates; beyond it, a clean EINVAL
    // whatever the frame size (sanitizer builds have much larger frames).
    const int within = QXEXPR_MAX_DEPTH - 2;
    // QXEXPR_MAX_DEPTH - 2 brackets still evaluate, while QXEXPR_MAX_DEPTH + 1 do not. A run of
    // unary minus signs fails in the same way, so each sign uses up depth as a bracket does.
    const std::string deep = std::string(within, '(') + "6" + std::string(within, ')');
    const std::string tooDeep = std::string(QXEXPR_MAX_DEPTH + 1, '(') + "6" + std::string(QXEXPR_MAX_DEPTH + 1, ')');
    std::string negations;
    for (int i = 0; i < QXEXPR_MAX_DEPTH + 10; ++i) negations += "- ";
    negations += "1";

    Expr ok(deep);
    int64_t v = 0;
    EXPECT_EQ(cfg_getint64(ok.cfg(), "E", &v), 0);
    EXPECT_EQ(v, 6);

    for (const std::string& text : {tooDeep, negations}) {
        Expr e(text);
        qxjc_test::LogCapture log(3);
        EXPECT_EQ(cfg_getint64(e.cfg(), "E", &v), EINVAL);
        EXPECT_EQ(qxjc_test::countOf(log.text(), "QXConfig.getbracket() - stack overflow\n"), 1);
    }

    // A chain of references counts too; a modest chain still resolves.
    std::string chain;
    // k0 = k1 + 1 through k19 = k20 + 1 with k20 = 0 is 20 nested references and evaluates to 20.
    for (int i = 0; i < 20; ++i) chain += "k" + std::to_string(i) + " = k" + std::to_string(i + 1) + " + 1\n";
    chain += "k20 = 0\n";
    ConfigData* cfg = nullptr;
    ASSERT_EQ(cfg_initmem(&cfg, chain.c_str()), 0);
    EXPECT_EQ(cfg_getint64(cfg, "k0", &v), 0);
    EXPECT_EQ(v, 20);
    cfg_free(&cfg);
}

TEST(Expression, ReferenceFanOutIsCut) {
    // Each key refers to the next twice: the work doubles per key.
    auto doubling = [](int keys) {
        std::string text;
        // With n keys, k0 needs 2^n references. 8 keys give k0 = 2^8 = 256, while 40 keys would
        // need about 10^12, so evaluation stops with EINVAL and 'too many references' and leaves v
        // at -1.
        for (int i = 0; i < keys; ++i) text += "k" + std::to_string(i) + " = k" + std::to_string(i + 1) + " + k" + std::to_string(i + 1) + "\n";
        return text + "k" + std::to_string(keys) + " = 1\n";
    };
    ConfigData* cfg = nullptr;
    ASSERT_EQ(cfg_initmem(&cfg, doubling(8).c_str()), 0);
    int64_t v = 0;
    EXPECT_EQ(cfg_getint64(cfg, "k0", &v), 0);
    EXPECT_EQ(v, 256);
    cfg_free(&cfg);

    ASSERT_EQ(cfg_initmem(&cfg, doubling(40).c_str()), 0);
    qxjc_test::LogCapture log(3);
    v = -1;
    EXPECT_EQ(cfg_getint64(cfg, "k0", &v), EINVAL);
    EXPECT_EQ(v, -1);
    EXPECT_EQ(qxjc_test::countOf(log.text(), "QXConfig.gettoken() - too many references\n"), 1);
    cfg_free(&cfg);
}

TEST(Expression, GettersKeepTheirWidth) {
    struct Case {
        const char* expression;
        uint32_t u32;
        uint8_t u8;
    };
    // The 64-bit result is truncated to the getter's width: 4294967297 is 2^32 + 1, so it reads as
    // 1 in both; -1 becomes all ones; 256 gives 0 in a byte.
    const Case cases[] = {
        {"~0", 4294967295u, 255}, {"4294967297", 1u, 1}, {"0x1ff", 511u, 255}, {"-1", 4294967295u, 255}, {"256", 256u, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        Expr e(c.expression);
        uint32_t v32 = 0;
        uint8_t v8 = 0;
        EXPECT_EQ(cfg_getint(e.cfg(), "E", &v32), 0);
        EXPECT_EQ(cfg_getbyte(e.cfg(), "E", &v8), 0);
        EXPECT_EQ(v32, c.u32);
        EXPECT_EQ(v8, c.u8);
    }
}

TEST(Expression, ParseNumberStopsBehindTheLiteral) {
    struct Case {
        const char* text;
        int64_t value;
        const char* rest;
    };
    // parseNumber skips leading blanks, takes a sign, reads a decimal or a prefixed hex literal
    // and returns the pointer behind it. Leading zeros stay decimal, and a lone '$' gives 0 and is
    // consumed.
    const Case cases[] = {
        {"  -12abc", -12, "abc"}, {"0x1fg", 31, "g"}, {"$", 0, ""}, {"007;", 7, ";"}, {"x0x$10", 16, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int64_t v = -1;
        const char* rest = parseNumber(c.text, &v);
        EXPECT_EQ(v, c.value);
        EXPECT_STREQ(rest, c.rest);
    }
}

TEST(Expression, ValueListItemsAreExpressions) {
    ConfigData* cfg = nullptr;
    // Each list item is evaluated as an expression and stored with the type its output's code
    // selects.
    ASSERT_EQ(cfg_initmem(&cfg, "a = 3\nlist = a * 2; (1 + 1) ; 0x10; (1\n"), 0);
    uint32_t first = QXCFG_VALUE_U32;
    uint8_t second = QXCFG_VALUE_U8;
    int64_t third = QXCFG_VALUE_I64;
    uint32_t fourth = QXCFG_VALUE_U32;
    // Only 3 items are asked for, so the malformed '(1' is never evaluated.
    EXPECT_EQ(cfg_getvalues(cfg, "list", 3, &first, &second, &third), 3);
    EXPECT_EQ(first, 6u);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(third, 16);

    // A failing item ends the read; the items before it keep their values.
    first = QXCFG_VALUE_U32;
    second = QXCFG_VALUE_U8;
    third = QXCFG_VALUE_I64;
    errno = 0;
    // The fourth item '(1' fails: the call returns -1 with errno EINVAL, and the fourth output
    // keeps its code.
    EXPECT_EQ(cfg_getvalues(cfg, "list", 4, &first, &second, &third, &fourth), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(first, 6u);
    EXPECT_EQ(fourth, static_cast<uint32_t>(QXCFG_VALUE_U32));
    cfg_free(&cfg);
}

}  // namespace
