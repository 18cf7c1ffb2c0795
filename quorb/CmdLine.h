// Left-to-right scanner over a program's argument vector. The caller says what it
// expects next; the scanner delivers it or throws CmdLineError with a fixed message.
#pragma once

namespace quorb {

class CmdLine {
public:
    // An empty list: every request sees the end.
    CmdLine();
    // argv is NULL-terminated and must outlive the scanner; pass the vector behind
    // the program name (argv + 1).
    explicit CmdLine(char** argv);
    virtual ~CmdLine();

    // The current argument and advance; null at the end (the cursor stays).
    char* next();
    // The current argument when it begins with '-' ("-" alone counts), and advance;
    // otherwise null and the cursor stays.
    char* nextOption();
    bool hasNext() const;
    // Like next(), but the end throws "missing argument".
    char* nextRequired();
    // The rest of the vector from the cursor on, without advancing; the end throws
    // "missing argument".
    char** remainingRequired() const;
    // Decimal only (leading blanks and one sign allowed, nothing after the digits),
    // min <= value <= max; anything else throws "invalid integer".
    static long parseInt(const char* text, long min, long max);
    // Consumes the argument before parsing it.
    long nextInt(long min, long max);
    // Throws "too many arguments" while an argument remains.
    void expectEnd() const;

    // A null position means the empty list.
    void setPosition(char** position);
    char** position() const;

private:
    char** cursor_;
};

}  // namespace quorb
