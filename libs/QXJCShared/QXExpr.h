/*
 * Integer expressions of configuration values.
 *
 * A value is parsed and computed in place, in signed 64-bit two's complement
 * arithmetic that wraps around. From the loosest level to the tightest:
 *   expression  := sum { ("&" | "|" | "^" | "<<" | ">>") sum }
 *   sum         := product { ("+" | "-") product }
 *   product     := operand { ("*" | "/") operand }
 *   operand     := "-" operand | "~" operand | "=" expression
 *                | "(" expression ")" | "{" expression "}"
 *                | number | reference | end (the value 1)
 * Numbers are decimal, or hexadecimal behind "x", "X", "$" or "0x". A
 * reference is a key name (letters, digits, "_", ".", "[", "]") whose value
 * is evaluated in turn. Evaluation stops at the first token that cannot
 * continue the expression (";" and the end of the text end it).
 *
 * Errors leave through the ConfigData's jump buffer with an errno value:
 * EINVAL (syntax error, division by zero, nesting deeper than
 * QXEXPR_MAX_DEPTH, more than QXEXPR_MAX_REFERENCES references), ENOMEM (a
 * reference name cannot be copied), ENOENT (a reference cannot be resolved).
 */
#ifndef QXJCSHARED_QXEXPR_H
#define QXJCSHARED_QXEXPR_H

#include <stdint.h>

#include "QXJCShared/QXConfig.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Token codes that are not their own character. */
#define QXEXPR_TOKEN_END 0
#define QXEXPR_TOKEN_NUMBER 2
#define QXEXPR_TOKEN_SHL 3
#define QXEXPR_TOKEN_SHR 4

/* Deepest nesting of operands and references (a self-reference ends here). */
#define QXEXPR_MAX_DEPTH 128
/* Most references one evaluation resolves; keys that each refer to the next
 * several times would otherwise take exponential time. */
#define QXEXPR_MAX_REFERENCES 1000

/*
 * Evaluate the expression at `text` on cfg (references are looked up in
 * cfg): 0 with the result in *out, or the errno value of the error (errno
 * itself is not touched). Arms cfg's jump buffer for the evaluation.
 */
int evaluateExpression(ConfigData* cfg, const char* text, int64_t* out);

/* Read a number literal at `text` into *value; the position behind it. */
const char* parseNumber(const char* text, int64_t* value);

/*
 * The evaluator's levels, for use only while an evaluation armed by
 * evaluateExpression runs (they leave through the jump buffer on errors).
 */
int gettoken(ConfigData* cfg);
int64_t getbracket(ConfigData* cfg);
int64_t getproduct(ConfigData* cfg);
int64_t getsum(ConfigData* cfg);
int64_t getexpression(ConfigData* cfg);

#ifdef __cplusplus
}
#endif

#endif /* QXJCSHARED_QXEXPR_H */
