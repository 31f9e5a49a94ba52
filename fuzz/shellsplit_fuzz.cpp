// Feeds arbitrary lines to the command-line splitter and checks what every caller relies
// on: a token list of well-formed tokens or an error with nothing allocated, and that a
// quoted string always splits back into exactly the one word it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libc/utils/lines.h"
#include "libc/utils/shellsplit.h"

namespace {

bool knownOperator(const char *t)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t n = strlen(t);
    if (!strcmp(t, "|") || !strcmp(t, "<") || !strcmp(t, ">") || !strcmp(t, ">>"))
        return true;
    if (n == 2)
        return digit(t[0]) && (t[1] == '<' || t[1] == '>');
    return n == 4 && digit(t[0]) && (t[1] == '<' || t[1] == '>') && t[2] == '&' && digit(t[3]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string line(reinterpret_cast<const char *>(data), size);
    const char *text = line.c_str();  // up to the first NUL, as a caller's string would be

    char **tokens = nullptr;
    int rc = shellSplitTokens(text, &tokens);
    if (rc != SHELLSPLIT_OK && tokens)
        abort();
    for (int i = 1; i <= nLines(tokens); i++) {
        const char *t = tokens[i];
        char kind = t[strlen(t) + 1];
        if (kind != SHELL_WORD && !(kind == SHELL_OPERATOR && knownOperator(t)))
            abort();
    }
    freeLines(tokens, free);

    char *quoted = shellquote(text);
    tokens = nullptr;
    if (shellSplitTokens(quoted, &tokens) != SHELLSPLIT_OK || nLines(tokens) != 1 ||
        strcmp(tokens[1], text) != 0 || tokens[1][strlen(tokens[1]) + 1] != SHELL_WORD)
        abort();
    freeLines(tokens, free);
    free(quoted);
    return 0;
}
