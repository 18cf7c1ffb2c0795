/*
 * Evaluates integer expressions in configuration values by recursive descent over the evaluator
 * fields of a ConfigData. gettoken reads one token into token and value and advances parsePos.
 * getexpression handles bitwise and shift operators over getsum, getsum handles + and - over
 * getproduct, and getproduct handles * and / over getbracket, which takes unary operators,
 * brackets and numbers. A name that is not a number is looked up with search_for, and its value
 * text is evaluated in place. evaluateExpression resets the counters and arms errorExit, and each
 * error longjmps there with its errno; arithmetic wraps modulo 2^64.
 */
#include "QXJCShared/QXExpr.h"

#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstring>

#include "QXJCShared/lprintf.h"
#include "QXJCShared/mallocmem.h"

// Errors leave through longjmp, so no frame between the getter and the
// failing level may own anything with a destructor or a live allocation.

namespace {

// Returns control to the setjmp in evaluateExpression, which then returns code; callers pass only
// nonzero errno values.
[[noreturn]] void fail(ConfigData* cfg, int code) {
    longjmp(cfg->errorExit, code);
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Brackets and dots count as name characters so that a reference can be written as "[section]key"
// and passed whole to search_for.
bool isNameChar(char c) {
    return isAlpha(c) || isDigit(c) || c == '_' || c == '[' || c == ']' || c == '.';
}

int hexDigit(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char* skipSpace(const char* p) {
    while (isSpace(*p)) ++p;
    return p;
}

// Counting depth instead of measuring the stack keeps the limit the same
// under sanitizers, whose frames are many times larger.
void enterLevel(ConfigData* cfg) {
    if (++cfg->depth > QXEXPR_MAX_DEPTH) {
        lprintf3("QXConfig.getbracket() - stack overflow\n");
        fail(cfg, EINVAL);
    }
}

// Two's complement wrap-around without signed overflow.
int64_t wrap(uint64_t v) {
    return static_cast<int64_t>(v);
}

int64_t divide(ConfigData* cfg, int64_t a, int64_t b) {
    if (b == 0) {
        lprintf3("QXConfig.getbracket() - syntax error, division by 0\n");
        fail(cfg, EINVAL);
    }
    if (b == -1) return wrap(0 - static_cast<uint64_t>(a));  // INT64_MIN / -1 wraps to itself
    return a / b;
}

// Floors like an arithmetic shift without right-shifting a negative value: -5 with s = 1 gives ~(4
// >> 1) = -3.
int64_t shiftRight(int64_t v, unsigned s) {
    return v < 0 ? ~(~v >> s) : v >> s;
}

// Copies the name at parsePos and evaluates the referenced value as a full expression. It then
// resumes after the name, with the result as a number token. The reference count and depth limit
// stop keys that refer to each other, such as a=b and b=a, with EINVAL instead of recursing
// without end.
int resolveReference(ConfigData* cfg) {
    if (++cfg->references > QXEXPR_MAX_REFERENCES) {
        lprintf3("QXConfig.gettoken() - too many references\n");
        fail(cfg, EINVAL);
    }
    const char* start = cfg->parsePos;
    const char* end = start;
    while (isNameChar(*end)) ++end;
    if (end - start > INT_MAX - 1) {
        lprintf3("QXConfig.gettoken() - out of memory, cannot allocate %d bytes\n", INT_MAX);
        fail(cfg, ENOMEM);
    }
    const int length = static_cast<int>(end - start);
    void* block = nullptr;
    if (MallocMem(&block, length + 1) != 0) {
        lprintf3("QXConfig.gettoken() - out of memory, cannot allocate %d bytes\n", length);
        fail(cfg, ENOMEM);
    }
    char* name = static_cast<char*>(block);
    memcpy(name, start, static_cast<size_t>(length));
    name[length] = '\0';
    // Saved now because the nested evaluation overwrites parsePos.
    const char* resume = skipSpace(end);

    const char* text = search_for(cfg, name, length);
    if (text == nullptr) {
        lprintf3("QXConfig.gettoken() - cannot resolve reference to %s\n", name);
        FreeMem(&block);
        fail(cfg, ENOENT);
    }
    // Released before the nested evaluation, which may leave by longjmp.
    FreeMem(&block);

    enterLevel(cfg);
    cfg->parsePos = text;
    gettoken(cfg);
    const int64_t result = getexpression(cfg);
    // Decremented only on a normal return; after a longjmp, evaluateExpression resets depth
    // instead.
    --cfg->depth;

    cfg->value = result;
    cfg->parsePos = resume;
    cfg->token = QXEXPR_TOKEN_NUMBER;
    return QXEXPR_TOKEN_NUMBER;
}

// The opening bracket is the current token, and each bracket must close with its own kind, so
// "(1}" fails with EINVAL.
int64_t closing(ConfigData* cfg, char close) {
    gettoken(cfg);
    const int64_t v = getexpression(cfg);
    if (cfg->token != close) {
        if (close == ')')
            lprintf3("QXConfig.getbracket() - syntax error, expecting ')'\n");
        else
            lprintf3("QXConfig.getbracket() - syntax error, expecting '}'\n");
        fail(cfg, EINVAL);
    }
    gettoken(cfg);
    return v;
}

// '-' and '~' apply to a single bracket level, so "-2*3" is (-2)*3, while '=' takes the whole
// remaining expression. A missing operand counts as 1, so an empty value gives 1 and "-" alone
// gives -1.
int64_t operand(ConfigData* cfg) {
    switch (cfg->token) {
    case '-':
        gettoken(cfg);
        return wrap(0 - static_cast<uint64_t>(getbracket(cfg)));
    case '~':
        gettoken(cfg);
        return ~getbracket(cfg);
    case '=':
        gettoken(cfg);
        return getexpression(cfg);
    case '(':
        return closing(cfg, ')');
    case '{':
        return closing(cfg, '}');
    case QXEXPR_TOKEN_NUMBER: {
        // Taken before the next token is read: an operand that follows
        // without an operator ends the expression instead of replacing it.
        const int64_t v = cfg->value;
        gettoken(cfg);
        return v;
    }
    case QXEXPR_TOKEN_END:
        return 1;
    default:
        lprintf3("QXConfig.getbracket() - syntax error, unknown operation (%d)\n",
                 static_cast<int>(static_cast<unsigned char>(cfg->token)));
        fail(cfg, EINVAL);
    }
}

}  // namespace

extern "C" {

// Hex when the text starts with x, X, $ or 0x, with all leading zeros and markers skipped: "$1F"
// gives 31 and "0x10" gives 16. Digits beyond 64 bits wrap, and the return value points just past
// the last digit.
const char* parseNumber(const char* text, int64_t* value) {
    const char* p = skipSpace(text);
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    uint64_t v = 0;
    const bool hex = *p == 'x' || *p == 'X' || *p == '$' || (*p == '0' && (p[1] == 'x' || p[1] == 'X'));
    if (hex) {
        while (*p == '0' || *p == 'x' || *p == 'X' || *p == '$') ++p;
        for (int d; (d = hexDigit(*p)) >= 0; ++p) v = v * 16 + static_cast<uint64_t>(d);
    } else {
        for (; isDigit(*p); ++p) v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (negative) v = 0 - v;
    if (value != nullptr) *value = wrap(v);
    return p;
}

// ';' ends an expression just like the end of the text. A single '<' or '>' becomes a token that
// no level accepts as an operator, so it ends the expression at that level.
int gettoken(ConfigData* cfg) {
    const char* p = skipSpace(cfg->parsePos);
    cfg->parsePos = p;
    const char c = *p;
    switch (c) {
    case '\0':
    case ';':
        cfg->token = QXEXPR_TOKEN_END;
        return QXEXPR_TOKEN_END;
    case '&': case '(': case ')': case '+': case '-': case '/': case '=':
    case '^': case '{': case '|': case '}': case '~': case '*':
        cfg->parsePos = p + 1;
        cfg->token = c;
        return c;
    case '<':
    case '>':
        if (p[1] == c) {
            cfg->parsePos = p + 2;
            cfg->token = c == '<' ? QXEXPR_TOKEN_SHL : QXEXPR_TOKEN_SHR;
        } else {
            cfg->parsePos = p + 1;
            cfg->token = c;
        }
        return cfg->token;
    default:
        break;
    }
    // A name beginning with x, X or $ is read as a hex number, never as a reference.
    if (isDigit(c) || c == 'x' || c == 'X' || c == '$') {
        int64_t v = 0;
        cfg->parsePos = skipSpace(parseNumber(p, &v));
        cfg->value = v;
        cfg->token = QXEXPR_TOKEN_NUMBER;
        return QXEXPR_TOKEN_NUMBER;
    }
    return resolveReference(cfg);
}

// Each operand counts as one nesting level, so deeply nested brackets or unary chains reach
// QXEXPR_MAX_DEPTH.
int64_t getbracket(ConfigData* cfg) {
    enterLevel(cfg);
    const int64_t v = operand(cfg);
    --cfg->depth;
    return v;
}

int64_t getproduct(ConfigData* cfg) {
    int64_t v = getbracket(cfg);
    for (;;) {
        const char op = cfg->token;
        if (op != '*' && op != '/') return v;
        gettoken(cfg);
        const int64_t r = getbracket(cfg);
        if (op == '*')
            v = wrap(static_cast<uint64_t>(v) * static_cast<uint64_t>(r));
        else
            v = divide(cfg, v, r);
    }
}

// Left-associative: "10-3-2" is (10-3)-2 = 5.
int64_t getsum(ConfigData* cfg) {
    int64_t v = getproduct(cfg);
    for (;;) {
        const char op = cfg->token;
        if (op != '+' && op != '-') return v;
        gettoken(cfg);
        const int64_t r = getproduct(cfg);
        if (op == '+')
            v = wrap(static_cast<uint64_t>(v) + static_cast<uint64_t>(r));
        else
            v = wrap(static_cast<uint64_t>(v) - static_cast<uint64_t>(r));
    }
}

// This is the lowest precedence level, and all five operators share it left to right: "1+2<<3" is
// 24 and "1|2&0" is 0. The shift count is taken modulo 64, so "1<<65" gives 2.
int64_t getexpression(ConfigData* cfg) {
    int64_t v = getsum(cfg);
    for (;;) {
        const char op = cfg->token;
        if (op != '&' && op != '|' && op != '^' && op != QXEXPR_TOKEN_SHL && op != QXEXPR_TOKEN_SHR) return v;
        gettoken(cfg);
        const int64_t r = getsum(cfg);
        const unsigned s = static_cast<unsigned>(static_cast<uint64_t>(r) & 63u);
        switch (op) {
        case '&': v &= r; break;
        case '|': v |= r; break;
        case '^': v ^= r; break;
        case QXEXPR_TOKEN_SHL: v = wrap(static_cast<uint64_t>(v) << s); break;
        default: v = shiftRight(v, s); break;
        }
    }
}

// On an error, *out is left unchanged and the errno code is returned. Text after the first
// complete expression is not checked: "5 7" yields 5.
int evaluateExpression(ConfigData* cfg, const char* text, int64_t* out) {
    if (cfg == nullptr || text == nullptr || out == nullptr) return EINVAL;
    cfg->depth = 0;
    cfg->references = 0;
    const int code = setjmp(cfg->errorExit);
    if (code != 0) {
        cfg->depth = 0;
        return code;
    }
    cfg->parsePos = text;
    gettoken(cfg);
    *out = getexpression(cfg);
    return 0;
}

}  // extern "C"
