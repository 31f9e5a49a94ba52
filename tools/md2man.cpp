// Turns the format document (docs/format.md) into the manual page mivo(5), so that the
// installed page and the document are one text. It knows the markdown that document uses
// and nothing more: headings, paragraphs, **bold** and `code`, lists, tables, and code
// blocks indented or fenced.
//
//   mx-md2man name SECTION SUMMARY < document.md > page
#include <cctype>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Escapes roff's own characters and turns the inline marks into fonts.
std::string inlineText(const std::string &in)
{
    std::string out;
    // Both start afresh on each call, so a span must open and close within the text of one call.
    bool bold = false, code = false;
    for (size_t i = 0; i < in.size(); i++) {
        char c = in[i];
        if (c == '\\') {
            // A bare backslash would begin a roff escape; \e prints one.
            out += "\\e";
        } else if (c == '`') {
            out += (code = !code) ? "\\fB" : "\\fR";
        } else if (c == '*' && i + 1 < in.size() && in[i + 1] == '*' && !code) {
            // Inside a code span two asterisks are text, not a mark.
            out += (bold = !bold) ? "\\fB" : "\\fR";
            i++;
        } else if (c == '-') {
            // A bare "-" may be set as a hyphen, which breaks searching for and copying options;
            // \- is a minus.
            out += "\\-";
        } else if (c == ' ' && code) {
            out += "\\ ";  // a code span keeps its blanks, as in "   0"
        } else {
            out += c;
        }
    }
    // roff takes a line that begins with "." or "'" as a request. The zero-width \& in front makes
    // it text.
    if (!out.empty() && (out[0] == '.' || out[0] == '\''))
        out = "\\&" + out;
    return out;
}

// A code line as it stands, roff's characters escaped.
std::string codeText(const std::string &in)
{
    std::string out;
    // Backquotes and asterisks stay as they are, since a code block has no inline marks.
    for (char c : in)
        out += c == '\\' ? std::string("\\e") : c == '-' ? std::string("\\-") : std::string(1, c);
    return out.empty() || (out[0] != '.' && out[0] != '\'') ? out : "\\&" + out;
}

// Splits a table row at the bars outside code spans and trims each cell: "| a | `x|y` |" gives "a"
// and "`x|y`". The scan starts behind the leading bar, and a cell is stored only at its closing
// bar, so text after the last bar is dropped.
std::vector<std::string> cells(const std::string &row)
{
    std::vector<std::string> out;
    std::string cell;
    bool code = false;
    for (size_t i = 1; i < row.size(); i++) {
        char c = row[i];
        if (c == '`')
            code = !code;
        if (c == '|' && !code) {
            size_t b = cell.find_first_not_of(' '), e = cell.find_last_not_of(' ');
            out.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
            cell.clear();
        } else {
            cell += c;
        }
    }
    return out;
}

// Writes the rows as input for the tbl preprocessor. There must be at least one row, the head,
// which sets the number of columns.
void table(const std::vector<std::string> &rows)
{
    std::vector<std::string> head = cells(rows[0]);
    std::cout << ".TS\nallbox tab(\t);\n";
    // tbl applies the first format line to the head and the last one to all rows after it. Three
    // columns give "lb lb lb" and "l l lx."; the x lets the last column take the width left over,
    // and the dot ends the format.
    for (size_t i = 0; i < head.size(); i++)
        std::cout << (i ? " " : "") << "lb";
    std::cout << "\n";
    for (size_t i = 0; i < head.size(); i++)
        std::cout << (i ? " " : "") << (i + 1 == head.size() ? "lx" : "l");
    std::cout << ".\n";
    for (size_t r = 0; r < rows.size(); r++) {
        if (r == 1)
            continue;  // the |---| line under the head
        std::vector<std::string> row = cells(rows[r]);
        // T{ and T} make the cell a text block, which tbl can wrap. The text starts a line of its
        // own, so it needs the guard inlineText puts before a leading dot.
        for (size_t i = 0; i < row.size(); i++)
            std::cout << (i ? "\t" : "") << "T{\n" << inlineText(row[i]) << "\nT}";
        std::cout << "\n";
    }
    std::cout << ".TE\n";
}

// Tells whether l begins a list item, "- " or digits and ". ", and puts the index of the text
// behind the marker in *text, which is left alone otherwise. For "  12. x" the digits run from 2
// to 4 and *text is 6.
bool startsItem(const std::string &l, size_t *text)
{
    size_t b = l.find_first_not_of(' ');
    if (b == std::string::npos)
        return false;
    if (l.compare(b, 2, "- ") == 0) {
        *text = b + 2;
        return true;
    }
    size_t d = b;
    while (d < l.size() && isdigit(static_cast<unsigned char>(l[d])))
        d++;
    if (d > b && l.compare(d, 2, ". ") == 0) {
        *text = d + 2;
        return true;
    }
    return false;
}

}  // namespace

int main(int ac, char **av)
{
    if (ac != 4) {
        fprintf(stderr, "usage: mx-md2man name SECTION SUMMARY < doc.md > page\n");
        return 1;
    }
    // All lines are read first, because the blocks below look ahead to find their end.
    std::vector<std::string> lines;
    for (std::string l; std::getline(std::cin, l);)
        lines.push_back(l);

    std::string title = av[1];
    for (auto &c : title)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // The comment '\" t asks man to run tbl over the page, and works only as the very first line.
    std::cout << "'\\\" t\n.TH " << title << " " << av[2]
              << " \"\" \"Marrowdex\" \"File Formats\"\n"
              << ".\\\" Made from docs/format.md by mx-md2man; change the document, not this.\n"
              << ".SH NAME\n"
              << av[1] << " \\- " << av[3] << "\n.SH DESCRIPTION\n";
    bool blank = true;  // the line before was empty: a new block may begin
    int depth = 0;      // nesting of the list being written
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &l = lines[i];
        size_t text = 0;
        if (l.empty()) {
            // An empty line ends the whole list; only the second level has an .RS to close.
            for (; depth > 1; depth--)
                std::cout << ".RE\n";
            depth = 0;
            blank = true;
            continue;
        }
        if (l.rfind("# ", 0) == 0)
            continue;  // the title is the page's NAME
        if (l.rfind("## ", 0) == 0) {
            std::string h = l.substr(3);
            for (auto &c : h)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            std::cout << ".SH \"" << h << "\"\n";
        } else if (l.rfind("```", 0) == 0) {
            std::cout << ".PP\n.RS\n.nf\n";
            // Stops on the closing fence, which the outer loop's i++ then passes over. Without one
            // the block runs to the end of the input.
            for (i++; i < lines.size() && lines[i].rfind("```", 0) != 0; i++)
                std::cout << codeText(lines[i]) << "\n";
            std::cout << ".fi\n.RE\n";
        } else if (blank && depth == 0 && l.rfind("    ", 0) == 0) {
            std::cout << ".PP\n.RS\n.nf\n";
            for (; i < lines.size() && lines[i].rfind("    ", 0) == 0; i++)
                std::cout << codeText(lines[i].substr(4)) << "\n";
            std::cout << ".fi\n.RE\n";
            // The loop stopped on the first line after the block; stepping back lets the outer i++
            // land on it.
            i--;
        } else if (l[0] == '|') {
            std::vector<std::string> rows;
            for (; i < lines.size() && !lines[i].empty() && lines[i][0] == '|'; i++)
                rows.push_back(lines[i]);
            i--;
            table(rows);
        } else if (startsItem(l, &text)) {
            // Any indentation counts as the second level, so deeper lists are flattened into it.
            int level = l[0] == ' ' ? 2 : 1;
            if (level > depth)
                std::cout << (depth ? ".RS\n" : "");
            else if (level < depth)
                std::cout << ".RE\n";
            depth = level;
            // The marker's last character stands two before the text: "." in "12. x", "-" in "-
            // x".
            bool numbered = l[text - 2] == '.';
            // For "  12. x" the label starts at 2 and is 6 - 1 - 2 = 3 long, "12.".
            std::cout << ".IP "
                      << (numbered ? l.substr(l.find_first_not_of(' '),
                                         text - 1 - l.find_first_not_of(' '))
                                   : std::string("\\(bu"))
                      << " 3\n"
                      << inlineText(l.substr(text)) << "\n";
        } else {
            // Only the first line after an empty one opens a paragraph. Later lines, and those
            // that continue a list item, go out bare, and roff fills them into the text before.
            if (blank && depth == 0)
                std::cout << ".PP\n";
            size_t b = l.find_first_not_of(' ');
            std::cout << inlineText(l.substr(b)) << "\n";
        }
        blank = false;
    }
    // The input may end inside a nested list, with no empty line to close it.
    for (; depth > 1; depth--)
        std::cout << ".RE\n";
    std::cout << ".SH \"SEE ALSO\"\n.BR mivo (1),\n.BR mivo\\-pack (1)\n";
    // A page cut short must fail the build step, which then removes it.
    if (!std::cout.flush()) {
        fprintf(stderr, "mx-md2man: cannot write the page\n");
        return 1;
    }
    return 0;
}
