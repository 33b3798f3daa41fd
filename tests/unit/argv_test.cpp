/*
 * Checks how argument lists are built, copied, turned into text and executed, and which variables
 * survive the cleaning of an environment. Lists are looked at in three forms: as chunks, one for
 * each append; as joined text, which drops empty strings and masks secrets; and as the
 * null-terminated vector a program receives, which keeps both. The tests that execute a list do so
 * in a child, since a successful exec replaces the calling process.
 */
#include <gtest/gtest.h>

#include "argv.h"

TEST(ArgList, AppendFreeAndAppendAgain) {
    ArgList list;
    EXPECT_TRUE(list.empty());
    arglist_concat_arg(&list, "a");
    EXPECT_EQ(arglist_count(list), 1);
    // Freeing empties the list but leaves it usable: the text below holds only "b", with nothing
    // left of "a".
    arglist_free(&list);
    EXPECT_TRUE(list.empty());
    arglist_concat_arg(&list, "b");
    EXPECT_EQ(arglist_tostring(list), "b");
}

TEST(ArgList, OptArgWithAndWithoutValue) {
    ArgList list;
    // A null value means an option without an argument, so the chunk holds "-L" alone and no empty
    // string.
    arglist_concat_opt_arg(&list, 'L', nullptr);
    arglist_concat_opt_arg(&list, 'L', "x");
    // An assertion rather than an expectation, because the lines below index the chunks and must
    // not run when there are fewer.
    ASSERT_EQ(list.chunks.size(), 2u);
    EXPECT_EQ(list.chunks[0].argv, std::vector<std::string>({"-L"}));
    EXPECT_EQ(list.chunks[1].argv, std::vector<std::string>({"-L", "x"}));
}

TEST(ArgList, EmptyStringsCountButDoNotJoin) {
    ArgList list;
    arglist_vconcat(&list, "-i", "123456-01", nullptr);
    arglist_concat_arg(&list, "");
    arglist_concat_opt_arg(&list, 'L', nullptr);
    const char *none[] = {nullptr};
    arglist_concat_argv(&list, none); // an empty chunk
    // The four are "-i", "123456-01", the empty string and "-L"; the chunk without words adds
    // nothing.
    EXPECT_EQ(arglist_count(list), 4);
    EXPECT_EQ(arglist_tostring(list), "-i 123456-01 -L");
    // 2 + 1 + 9 + 1 + 2: the three nonempty words and the two spaces between them, with no ending
    // null counted.
    EXPECT_EQ(arglist_strlen(list), 15);
    char **argv = arglist_argv(list);
    // The vector keeps the empty string in its place, because dropping it would shift the
    // program's later arguments.
    EXPECT_STREQ(argv[2], "");
    EXPECT_EQ(argv[4], nullptr);
    argv_free(argv);
}

TEST(ArgList, EmptyListJoinsToEmptyText) {
    ArgList list;
    EXPECT_EQ(arglist_tostring(list), "");
    EXPECT_EQ(arglist_strlen(list), 0);
}

TEST(ArgList, AppendingCopies) {
    ArgList list, other;
    char text[] = "value";
    arglist_concat_arg(&list, text);
    text[0] = 'X';
    EXPECT_EQ(arglist_tostring(list), "value");
    // Appending an empty list adds no chunk at all, unlike appending an empty vector.
    arglist_concat_arglist(&list, other);
    EXPECT_EQ(list.chunks.size(), 1u);
    arglist_vconcat(&other, "a", "b", nullptr);
    arglist_concat_arglist(&list, other);
    // Changing the source list afterwards must not show in the list it was appended to.
    other.chunks[0].argv[0] = "changed";
    EXPECT_EQ(arglist_tostring(list), "value a b");
    EXPECT_EQ(list.chunks.size(), 2u);
}

TEST(ArgList, SecretsAreMaskedInTextOnly) {
    ArgList list;
    arglist_concat_opt_arg(&list, 'p', "hunter2");
    // The mark covers the chunk appended last, so it has to come right after the secret and before
    // the next append; "bob" stays readable. Only the value is masked, not the option, and the
    // eight asterisks do not give away the seven letters of "hunter2".
    arglist_mark_secret(&list);
    arglist_concat_opt_arg(&list, 'u', "bob");
    EXPECT_EQ(arglist_tostring(list), "-p ******** -u bob");
    char **argv = arglist_argv(list);
    EXPECT_STREQ(argv[1], "hunter2");
    argv_free(argv);
    // A copy has to carry the mark along, or its text would show the secret.
    ArgList copy = arglist_dup(list);
    EXPECT_EQ(arglist_tostring(copy), "-p ******** -u bob");
}

TEST(Argv, JoinRules) {
    const char *v[] = {"a", "", "bc", "", nullptr};
    EXPECT_EQ(argv_count(v), 4);
    EXPECT_EQ(argv_strlen(v), 4);
    // Exactly enough for "a bc", four characters and the ending null: the empty words add neither
    // text nor a space.
    char buf[5];
    argv_tostringbuf(buf, v);
    EXPECT_STREQ(buf, "a bc");
    const char *empty[] = {"", nullptr};
    EXPECT_EQ(argv_strlen(empty), 0);
    argv_tostringbuf(buf, empty);
    EXPECT_STREQ(buf, "");
    char **copy = argv_dup(v);
    EXPECT_STREQ(copy[2], "bc");
    EXPECT_EQ(copy[4], nullptr);
    argv_free(copy);
}

// Names are matched whole (TERM_PROGRAM is not TERM), save the LC_ family.
TEST(CleanEnvironment, KeepsOnlyHarmlessVariables) {
    // The entries fall into groups: variables that steer a shell or the loader, values with a
    // slash or a percent sign, names that only resemble a kept one, and an entry without "=". TERM
    // and TZ each come once with a plain value and once with a refused one, so the value decides
    // there, not the name.
    const char *env[] = {"PATH=/home/u/bin",
                         "LD_PRELOAD=/tmp/evil.so",
                         "LD_LIBRARY_PATH=/tmp",
                         "IFS=x",
                         "ENV=/tmp/e",
                         "BASH_ENV=/tmp/e",
                         "SHELLOPTS=xtrace",
                         "PS4=$(x)",
                         "BASH_FUNC_f%%=() { :; }",
                         "HOME=/home/u",
                         "TERM=xterm",
                         "LANG=de_DE.UTF-8",
                         "LANGUAGE=/etc",
                         "LC_ALL=C",
                         "LC_TIME=../x",
                         "TZ=UTC",
                         "TZ=/etc/localtime",
                         "LC_CTYPE=%n%n",
                         "TERM=vt%s",
                         "TERM_PROGRAM=x",
                         "TZNAME=UTC",
                         "LANGX=C",
                         "LANGUAGE_X=de",
                         "TER=x",
                         "LC=C",
                         "XLC_ALL=C",
                         "LC_PAPER=de_DE",
                         "ASAN_OPTIONS=detect_leaks=0",
                         "UBSAN_OPTIONS=print_stacktrace=1",
                         "NOEQUALS",
                         nullptr};
    // The order matters in this comparison: first the five fixed entries, which replace the
    // caller's PATH and HOME, then the kept ones as they came in.
    std::vector<std::string> expected = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                         "HOME=/root",
                                         "LOGNAME=root",
                                         "USER=root",
                                         "SHELL=/bin/sh",
                                         "TERM=xterm",
                                         "LANG=de_DE.UTF-8",
                                         "LC_ALL=C",
                                         "TZ=UTC",
                                         "LC_PAPER=de_DE"};
#ifdef MENDCTL_SANITIZE
    // Only the sanitizer build lets these two through; in any other build the same input must lose
    // them.
    expected.push_back("ASAN_OPTIONS=detect_leaks=0");
    expected.push_back("UBSAN_OPTIONS=print_stacktrace=1");
#endif
    EXPECT_EQ(cleanEnvironment(env), expected);
}

// --- the variadic forms, copying and executing --------------------------------

#include <cerrno>

#include "child.h"
#include "mendctl.h"

namespace {

// Lends a va_list to arglist_concat_va. The arguments must end with a null pointer, which marks
// where reading stops.
void appendVa(ArgList *list, ...) {
    va_list ap;
    va_start(ap, list);
    arglist_concat_va(list, ap);
    va_end(ap);
}

// The caller owns the returned vector and releases it with argv_free.
char **vargvOf(int, ...) {
    va_list ap;
    va_start(ap, 0);
    char **v = vargv(ap);
    va_end(ap);
    return v;
}

} // namespace

TEST(ArgList, VariadicFormsMakeOneChunkEach) {
    ArgList list;
    appendVa(&list, "a", "b", nullptr);
    // A null pointer at once still makes a chunk, an empty one, so there are three chunks but also
    // just three words.
    appendVa(&list, nullptr);
    arglist_vconcat(&list, "c", nullptr);
    ASSERT_EQ(list.chunks.size(), 3u);
    EXPECT_EQ(list.chunks[0].argv, std::vector<std::string>({"a", "b"}));
    EXPECT_TRUE(list.chunks[1].argv.empty());
    EXPECT_EQ(arglist_count(list), 3);
    EXPECT_EQ(arglist_tostring(list), "a b c");
    char **v = vargvOf(0, "x", "", "y", nullptr);
    EXPECT_EQ(argv_count(v), 3);
    EXPECT_STREQ(v[1], "");
    EXPECT_EQ(v[3], nullptr);
    argv_free(v);
}

TEST(ArgList, CopyKeepsChunkBoundaries) {
    ArgList list;
    arglist_vconcat(&list, "-i", "A", nullptr);
    arglist_concat_arg(&list, "");
    arglist_concat_opt_arg(&list, 'L', nullptr);
    ArgList copy = arglist_dup(list);
    ArgList joined;
    arglist_concat_arg(&joined, "first");
    arglist_concat_arglist(&joined, list);
    // Freed before the checks, so the copy and the joined list must both stand on their own
    // storage.
    arglist_free(&list);
    EXPECT_EQ(copy.chunks.size(), 3u);
    // One chunk for "first" and the three of the appended list, which are not merged; the empty
    // string therefore sits at index 2.
    ASSERT_EQ(joined.chunks.size(), 4u);
    EXPECT_EQ(joined.chunks[2].argv, std::vector<std::string>({""}));
    EXPECT_EQ(arglist_tostring(joined), "first -i A -L");
    EXPECT_EQ(arglist_strlen(joined), 13);
    ArgList empty;
    EXPECT_TRUE(arglist_dup(empty).empty());
}

TEST(ArgList, ManyAppendsStayCheap) {
    // A patch-list file may name 100,000 patches, each appended as -i ID.
    ArgList list;
    for (int i = 0; i < 200000; ++i)
        arglist_concat_opt_arg(&list, 'i', "123456-01");
    // Each append adds two words, the option and its value. No time limit is set here, so a costly
    // append shows as a slow run, not as a failed expectation.
    EXPECT_EQ(arglist_count(list), 400000);
}

TEST(ArglistExec, ProgramGetsTheListUnchanged) {
    ArgList list;
    // The shell takes "zero" as $0 and the words after it as "$@". printf repeats its format for
    // each argument, so the brackets show every word, even the empty one, and status 7 proves that
    // the script itself ran.
    arglist_vconcat(&list, "sh", "-c", "printf '[%s]' \"$0\" \"$@\"; exit 7", "zero", nullptr);
    arglist_concat_arg(&list, "");
    arglist_concat_opt_arg(&list, 'p', "hunter2");
    arglist_mark_secret(&list);
    RunResult r = inChild([&] { arglist_exec("/bin/sh", list); });
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "[zero][][-p][hunter2]");
    EXPECT_EQ(r.err, "") << "no trace without -V";
}

TEST(ArglistExec, TraceShowsTheMask) {
    ArgList list;
    arglist_vconcat(&list, "sh", "-c", "exit 0", "zero", nullptr);
    arglist_concat_arg(&list, "");
    arglist_concat_opt_arg(&list, 'p', "hunter2");
    arglist_mark_secret(&list);
    RunResult r = inChild([&] {
        // Set inside the child, so the tracing does not carry over to other tests.
        verbose = 2;
        arglist_exec("/bin/sh", list);
    });
    EXPECT_EQ(r.status, 0);
    // The trace differs from arglist_tostring: the empty argument shows as a second space after
    // "zero".
    EXPECT_EQ(r.err, "/bin/sh: sh -c exit 0 zero  -p ********\n");
}

TEST(ArglistExec, FailedExecReturns) {
    ArgList list;
    arglist_concat_arg(&list, "missing");
    RunResult r = inChild([&] {
        // On failure the call comes back with -1 and errno set, so the caller can report it.
        // Status 99 below is what the child ends with when its body returns.
        int rc = arglist_exec("/nonexistent/tool", list);
        printf("%d %d", rc, errno == ENOENT);
    });
    EXPECT_EQ(r.status, 99);
    EXPECT_EQ(r.out, "-1 1");
}
