// Editing property files line by line.

#include "propfile.h"

#include <cstring>

#include "properties.h"

// Edits a property file as a list of lines, so that whatever is not changed is written back as it
// stood. propParse splits the text and notes the key of each definition, propSet and propUnset
// find their lines by that key, and propRender joins the lines again. propAssignment builds a line
// in the form propSet takes, usable only when it returns None.
int propParse(const std::string &text, PropFile *file, int *tooLong) {
    file->lines.clear();
    *tooLong = 0;
    // The result is counted in reads and tooLong in physical lines: after a first line of 1500
    // characters, which takes two reads, a malformed second line is reported as 3.
    int reads = 0, physical = 0, bad = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        PropLine line;
        line.newline = nl != std::string::npos;
        if (nl == std::string::npos)
            nl = text.size();
        line.text = text.substr(start, nl - start);
        start = nl + 1;
        ++physical;
        if (line.text.size() > propMaxLine && *tooLong == 0)
            *tooLong = physical;
        // The reader takes 999 characters at a time: one line of exactly 999
        // characters and its newline is two reads, the second one empty.
        size_t pos = 0;
        do {
            std::string piece = line.text.substr(pos, propMaxLine);
            pos += propMaxLine;
            ++reads;
            std::string key, value;
            PropertyLine kind = propertiesParseLine(piece, &key, &value);
            if (kind == PropertyLine::Malformed && bad == 0)
                bad = reads;
            // pos has already moved on, so this holds for the first piece only; a later piece that
            // looks like a definition gives the line no key.
            if (kind == PropertyLine::Definition && pos - propMaxLine == 0) {
                line.definition = true;
                line.key = key;
            }
        } while (pos < line.text.size());
        if (line.text.size() >= propMaxLine && line.text.size() % propMaxLine == 0 && line.newline)
            ++reads;
        file->lines.push_back(line);
    }
    return bad;
}

std::string propRender(const PropFile &file) {
    std::string text;
    for (const auto &line : file.lines) {
        text += line.text;
        if (line.newline)
            text += '\n';
    }
    return text;
}

bool propValidName(const std::string &name) {
    if (name.empty())
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              strchr("._+-@/", c) != nullptr))
            return false;
    const std::string suffix = ".default";
    return !(name.size() >= suffix.size() &&
             name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
}

PropValueProblem propAssignment(const std::string &name, const std::string &value,
                                std::string *line) {
    if (value.find('\n') != std::string::npos)
        return PropValueProblem::Newline;
    // The reader drops trailing white space before it removes escapes, so no
    // escape can keep it.
    if (!value.empty() && propertiesBlank(value.back()))
        return PropValueProblem::TrailingBlank;
    // Read back as it stands, but it ends a line for many a reader of the
    // file, and shows as one on a terminal.
    if (value.find('\r') != std::string::npos)
        return PropValueProblem::CarriageReturn;
    *line = name + "=";
    if (!value.empty() && propertiesBlank(value[0]))
        *line += '\\';
    for (char c : value) {
        if (c == '\\')
            *line += '\\';
        *line += c;
    }
    // Escapes and the name count too: a one-letter name with 500 backslashes makes 2 + 1000
    // characters, over the limit of 999.
    return line->size() > propMaxLine ? PropValueProblem::TooLong : PropValueProblem::None;
}

void propSet(PropFile &file, const std::string &name, const std::string &line) {
    for (auto it = file.lines.rbegin(); it != file.lines.rend(); ++it)
        if (it->definition && it->key == name) {
            // Only the text changes: the line keeps its place and its newline flag, and earlier
            // definitions of the name stay.
            it->text = line;
            return;
        }
    // Without this, a=1 at the end of the file and a new b=2 would be rendered as a=1b=2.
    if (!file.lines.empty())
        file.lines.back().newline = true;
    PropLine added;
    added.text = line;
    added.definition = true;
    added.key = name;
    file.lines.push_back(added);
}

int propUnset(PropFile &file, const std::string &name) {
    int removed = 0;
    for (auto it = file.lines.begin(); it != file.lines.end();) {
        if (it->definition && it->key == name) {
            // erase gives the next line, so stepping on as well would skip a duplicate right
            // behind this one.
            it = file.lines.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}
