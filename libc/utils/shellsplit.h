#ifndef MX_LIBC_UTILS_SHELLSPLIT_H
#define MX_LIBC_UTILS_SHELLSPLIT_H
// Command splitting and quoting: the whole language of the command lines that the
// library runs, since none of them is ever given to a shell. Its code is lines_shell.cpp.

// A token list is a line array of heap strings in command-line order. Each token is
// followed in memory by its NUL and one kind byte: SHELL_WORD for an argument,
// SHELL_OPERATOR for "|", "<", ">", ">>", "N<", "N>", "N>&M" or "N<&M". Only that byte
// tells a quoted "|" (a word) from a pipe. Release a list with freeLines(list, free).
enum { SHELL_WORD = 0, SHELL_OPERATOR = 1 };

// What shellSplitTokens found wrong with a line; 0 when nothing.
enum { SHELLSPLIT_OK = 0, SHELLSPLIT_SQUOTE, SHELLSPLIT_DQUOTE, SHELLSPLIT_UNHANDLED };

// Cuts line into tokens by the fixed grammar (quotes, backslash, pipes, redirections) and
// stores the list, null when the line holds no token, through tokens. Returns SHELLSPLIT_OK,
// or the kind of syntax error with *tokens null and nothing left allocated.
int shellSplitTokens(const char *line, char ***tokens);

// shellSplitTokens for callers that cannot go on after a syntax error: returns the list
// (null for an empty or blank line), or prints the error with the whole line to standard
// error and exits with status 1.
char **shellSplit(const char *line);

// Returns a new heap string that shellSplit reads back as exactly one word equal to in:
// in itself when it holds no special character, else in double quotes with a backslash
// before every double quote and backslash. The empty string becomes "" (two quotes).
char *shellquote(const char *in);

#endif
