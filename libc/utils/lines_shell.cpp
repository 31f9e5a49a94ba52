// Command lines are never given to a shell: this is the whole language they may use.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "libc/utils/lines.h"
#include "libc/utils/shellsplit.h"
#include "libc/utils/utils.h"
#include "libc/utils/xalloc.h"

namespace {

constexpr std::string_view kRefused = "$&()*;[]`";
// Everything that means something to the splitter outside quotes.
constexpr std::string_view kSpecial = " \t\n\r'\"<>|$&;[]*()`\\";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Collects the tokens of one line. The word buffer is reused from word to word and
// doubles when full, so neither words nor lines have a length limit.
struct Splitter {
    char **list = nullptr;
    char *word = nullptr;
    size_t len = 0, cap = 0;
    bool item = false;  // a word is in progress, possibly still empty ('' or "")

    ~Splitter()
    {
        free(word);
        freeLines(list, free);
    }

    void put(char c)
    {
        if (len == cap) {
            cap = cap ? 2 * cap : 128;
            word = static_cast<char *>(xrealloc(word, cap));
        }
        word[len++] = c;
        item = true;
    }

    // Each token is allocated once with its exact size: text, NUL, kind byte.
    void emit(const char *text, size_t n, char kind)
    {
        char *t = static_cast<char *>(xmalloc(n + 2));
        memcpy(t, text, n);
        t[n] = '\0';
        t[n + 1] = kind;
        list = addLine(list, t);
    }

    void finish()
    {
        if (item)
            emit(word ? word : "", len, SHELL_WORD);
        len = 0;
        item = false;
    }

    // A character outside quotes that has no meaning of its own; a digit right before a
    // redirection sign names the descriptor, even in the middle of a word. Returns how
    // many characters were used.
    size_t ordinary(const char *p)
    {
        if (isDigit(p[0]) && (p[1] == '<' || p[1] == '>')) {
            finish();
            size_t n = (p[2] == '&' && isDigit(p[3])) ? 4 : 2;
            emit(p, n, SHELL_OPERATOR);
            return n;
        }
        put(p[0]);
        return 1;
    }

    int run(const char *line)
    {
        const char *p = line;
        while (*p) {
            char c = *p;
            if (isBlank(c)) {
                finish();
                p++;
            } else if (c == '\'') {
                const char *end = strchr(p + 1, '\'');
                if (!end)
                    return SHELLSPLIT_SQUOTE;
                item = true;
                for (p++; p < end; p++)
                    put(*p);
                p++;
            } else if (c == '"') {
                item = true;
                for (p++;; p++) {
                    if (!*p)
                        return SHELLSPLIT_DQUOTE;
                    if (*p == '"')
                        break;
                    if (*p == '\\' && (p[1] == '\\' || p[1] == '"'))
                        p++;
                    put(*p);
                }
                p++;
            } else if (c == '\\') {
                p++;
                if (*p)
                    p += ordinary(p);
            } else if (c == '|') {
                if (p[1] == '|')
                    return SHELLSPLIT_UNHANDLED;
                finish();
                emit("|", 1, SHELL_OPERATOR);
                p++;
            } else if (c == '<') {
                finish();
                emit("<", 1, SHELL_OPERATOR);
                p++;
            } else if (c == '>') {
                finish();
                size_t n = p[1] == '>' ? 2 : 1;
                emit(p, n, SHELL_OPERATOR);
                p += n;
            } else if (kRefused.find(c) != std::string_view::npos) {
                return SHELLSPLIT_UNHANDLED;
            } else {
                p += ordinary(p);
            }
        }
        finish();
        return SHELLSPLIT_OK;
    }
};

}  // namespace

int shellSplitTokens(const char *line, char ***tokens)
{
    Splitter s;
    int rc = s.run(line);
    *tokens = nullptr;
    if (rc == SHELLSPLIT_OK)
        std::swap(*tokens, s.list);
    return rc;
}

char **shellSplit(const char *line)
{
    MY_ASSERT("utils/lines", line);
    char **tokens;
    switch (shellSplitTokens(line, &tokens)) {
    case SHELLSPLIT_OK:
        return tokens;
    case SHELLSPLIT_SQUOTE:
        fprintf(stderr, "unmatched ' in (%s)\n", line);
        break;
    case SHELLSPLIT_DQUOTE:
        fprintf(stderr, "unmatched \" in (%s)\n", line);
        break;
    default:
        fprintf(stderr, "command line (%s) contains unhandled shell expressions.\n", line);
        break;
    }
    exit(1);
}

char *shellquote(const char *in)
{
    std::string_view s = in;
    // An empty argument must survive as one: a bare empty string would split into nothing.
    if (s.empty())
        return xstrdup("\"\"");
    if (s.find_first_of(kSpecial) == std::string_view::npos)
        return xstrdup(in);
    size_t extra = 0;
    for (char c : s)
        extra += (c == '"' || c == '\\');
    char *out = static_cast<char *>(xmalloc(s.size() + extra + 3));
    char *o = out;
    *o++ = '"';
    for (char c : s) {
        if (c == '"' || c == '\\')
            *o++ = '\\';
        *o++ = c;
    }
    *o++ = '"';
    *o = '\0';
    return out;
}
