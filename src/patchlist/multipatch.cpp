// The patch-list subcommands' common part: the list of named patch IDs.

#include "multipatch.h"

#include <cstring>

#include "config.h"
#include "util.h"

// Collects the patch IDs given with -i or through an idlist= file into one process-wide linked
// list, and hands that list to the subcommands in several forms. Option parsing fills the list and
// also appends to tool_args, so it must come before validation and execution. New nodes go to the
// front, so each walk sees the IDs in reverse of the order they were given.
PatchIdNode *multiPatch;

static MultiPatchSubcommand *multi(Subcommand *sc) {
    return reinterpret_cast<MultiPatchSubcommand *>(sc);
}

// The node keeps the pointer, not a copy, so the string must outlive the list.
static void addId(const char *id) {
    auto *node = static_cast<PatchIdNode *>(safeMalloc(sizeof(PatchIdNode)));
    node->next = multiPatch;
    node->id = id;
    multiPatch = node;
}

// Returns capture, filled with the ID, or nullptr if the line does not begin with one after
// blanks: "  123456-07 text" gives "123456-07".
char *parsePatchListRecord(const char *line, char *capture) {
    static Pattern *record = regcmpOrDie("^[ \t]*([0-9]{6}-[0-9]{2})$0.*");
    return regex(record, line, capture) != nullptr ? capture : nullptr;
}

static void patchListRecord(const char *line) {
    char capture[LINE_BUFFER];
    if (parsePatchListRecord(line, capture) == nullptr)
        return;
    // capture is on the stack, so the list needs a copy that outlives this call.
    addId(safeStrdup(capture));
    arglist_concat_opt_arg(&tool_args, 'i', capture);
}

void readPatchListFile(const char *path) {
    readListFile(path, patchListRecord);
}

const char *multiPatchSpoolDir;

void multiPatchSpoolParseOpt(Subcommand *sc, signed char letter, const char *value) {
    if (letter == 'd') {
        arglist_concat_opt_arg(&tool_args, 'd', value);
        multiPatchSpoolDir = value;
    } else {
        multiPatchParseOpt(sc, letter, value);
    }
}

const char *multiPatchSpool() {
    // A directory given with -d wins over the configured one; either must pass checkAbsolute.
    const char *spooldir =
        multiPatchSpoolDir != nullptr ? multiPatchSpoolDir : configGet(engineParams::downloadDir);
    checkAbsolute(spooldir);
    return spooldir;
}

void multiPatchParseOpt(Subcommand *sc, signed char letter, const char *value) {
    if (letter == 'i') {
        arglist_concat_opt_arg(&tool_args, 'i', value);
        addId(value);
    } else if (letter == 'x' && strncmp(value, "idlist=", 7) == 0) {
        readPatchListFile(value + 7);
    } else {
        mendctlParseOpt(sc, letter, value);
    }
}

void multiPatchValidate(Subcommand *sc, int count, char **operands) {
    mendctlValidate(sc, count, operands);
    if (multi(sc)->patchesRequired != 0 && multiPatch == nullptr)
        fatal(EXIT_USAGE, _("No patches specified."));
}

// A failing patch does not stop the rest; the highest code wins, so 0, 5, 1 returns 5.
int multiPatchExecute(Subcommand *sc, int, char **) {
    int result = 0;
    for (PatchIdNode *node = multiPatch; node != nullptr; node = node->next) {
        int r = multi(sc)->executeOne(sc, node->id);
        if (r > result)
            result = r;
    }
    return result;
}

char *multiPatchCommaList() {
    if (multiPatch == nullptr)
        return nullptr;
    // Each ID needs one byte more for its comma or the final NUL: two IDs of nine characters take
    // 20 bytes.
    size_t size = 0;
    for (PatchIdNode *node = multiPatch; node != nullptr; node = node->next)
        size += strlen(node->id) + 1;
    char *text = static_cast<char *>(safeMalloc(size));
    char *pos = text;
    for (PatchIdNode *node = multiPatch; node != nullptr; node = node->next) {
        size_t n = strlen(node->id);
        memcpy(pos, node->id, n);
        pos += n;
        *pos++ = node->next != nullptr ? ',' : '\0';
    }
    return text;
}

// The array is new, but its strings still belong to the nodes.
const char **multiPatchArray() {
    size_t n = 0;
    for (PatchIdNode *node = multiPatch; node != nullptr; node = node->next)
        ++n;
    auto **array = static_cast<const char **>(safeMalloc((n + 1) * sizeof(char *)));
    size_t i = 0;
    for (PatchIdNode *node = multiPatch; node != nullptr; node = node->next)
        array[i++] = node->id;
    array[i] = nullptr;
    return array;
}

std::vector<std::string> multiPatchSpoolPaths(const char *spooldir) {
    std::vector<std::string> paths;
    for (PatchIdNode *node = multiPatch; node != nullptr; node = node->next)
        paths.push_back(composePath(EXIT_USAGE, "%s/%s", spooldir, node->id));
    return paths;
}
