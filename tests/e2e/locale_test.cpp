// The language of messages: the locale variables choose the catalogue, the
// catalogues come from the built-in directory only, and a set-user-ID run
// ignores locale names and catalogue paths that the caller could point
// elsewhere.

#include "privateroot.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace {

const char *const domainFile = "ZOLT_PATCH_LOCALMENDCTL.mo";
// Enough ".." to climb out of any locale directory to "/".
const char *const climb = "../../../../../../../..";

class Locale : public PrivateRootTest {
  protected:
    void prepare() override {
        // The machine may lack the locale; the root gets it either way.
        RunResult have = runProgram(root, "/usr/bin/locale", {"locale", "-a"});
        if (have.out.find("de_DE.utf8\n") == std::string::npos) {
            RunResult made = runProgram(root, "/usr/bin/localedef",
                                        {"localedef", "-i", "de_DE", "-f", "UTF-8", "de_DE.UTF-8"});
            ASSERT_EQ(made.status, 0) << made.err;
        }
        installCatalogue("de",
                         std::string(MENDCTL_BUILD_LOCALEDIR) + "/de/LC_MESSAGES/" + domainFile);
    }

    static void installCatalogue(const std::string &language, const std::string &mo) {
        std::string dir = std::string(MENDCTL_LOCALEDIR) + "/" + language + "/LC_MESSAGES";
        fs::create_directories(dir);
        fs::copy_file(mo, dir + "/" + domainFile, fs::copy_options::overwrite_existing);
    }

    /// A catalogue that translates the unknown-subcommand message as TEXT,
    /// compiled to `path`.
    void forgedCatalogue(const std::string &path, const std::string &text) {
        fs::create_directories(fs::path(path).parent_path());
        writeFile("/tmp/forged.po",
                  "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                  "msgid \"Unknown subcommand %s.\"\nmsgstr \"" +
                      text + " %s.\"\n");
        RunResult r = runProgram(root, "/usr/bin/msgfmt", {"msgfmt", "-o", path, "/tmp/forged.po"});
        ASSERT_EQ(r.status, 0) << r.err;
        chmod(path.c_str(), 0644);
    }

    /// A locale compiled to the directory `dir`, as a caller could make one.
    void forgedLocale(const std::string &dir) {
        fs::create_directories(fs::path(dir).parent_path());
        RunResult r = runProgram(root, "/usr/bin/localedef",
                                 {"localedef", "-i", "de_DE", "-f", "UTF-8", dir});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    RunResult runWith(const TestUser &user, const std::vector<std::string> &args,
                      const std::vector<std::string> &env) {
        RunOptions options;
        options.env = env;
        return run(user, args, options);
    }
};

TEST_F(Locale, TheLocaleVariablesChooseTheLanguage) {
    TestUser u = adminUser();
    const std::string english = "Unknown subcommand frob.\n";
    const std::string german = "Unbekannter Unterbefehl frob.\n";
    struct Case {
        std::vector<std::string> env;
        std::string err;
    };
    const Case cases[] = {
        {{},                                          english},
        {{"LANG=C"},                                  english},
        {{"LANG=de_DE.UTF-8"},                        german },
        {{"LC_MESSAGES=de_DE.UTF-8"},                 german },
        {{"LC_ALL=de_DE.UTF-8", "LANG=C"},            german },
        {{"LC_ALL=C", "LANG=de_DE.UTF-8"},            english},
        {{"LC_ALL=POSIX", "LC_MESSAGES=de_DE.UTF-8"}, english},
        {{"LANG=C.UTF-8", "LANGUAGE=de"},             german },
        {{"LANG=C", "LANGUAGE=de"},                   english},
        {{"LANG=fr_FR.UTF-8"},                        english},
    };
    for (const auto &c : cases) {
        RunResult r = runWith(u, {"frob"}, c.env);
        EXPECT_EQ(r.status, 126) << testing::PrintToString(c.env);
        EXPECT_EQ(r.out, "") << testing::PrintToString(c.env);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.env);
    }
}

TEST_F(Locale, TranslatedMessagesAcrossTheCommandSequence) {
    TestUser u = adminUser();
    TestUser outsider = addUser("outsider", 3100, 3100);
    const std::vector<std::string> de = {"LANG=de_DE.UTF-8"};

    RunResult refused = runWith(outsider, {"get", "-L"}, de);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Sie sind für diese Operation nicht berechtigt.\n");

    RunResult none = runWith(u, {"remove", "-L"}, de);
    EXPECT_EQ(none.status, 126);
    EXPECT_EQ(none.err, "Keine Patches angegeben.\n");

    RunResult usage = runWith(u, {"remove", "-h"}, de);
    EXPECT_EQ(usage.status, 0);
    EXPECT_EQ(usage.err, "Aufruf:\n"
                         "    mendctl remove -i Patch-ID\n"
                         "        -n Systemname\n"
                         "        -H Hostname:Port\n"
                         "        -u Benutzername\n"
                         "        -p Benutzerpasswort\n"
                         "        -r Rollenname\n"
                         "        -l Rollenpasswort\n"
                         "    mendctl remove -L -i Patch-ID\n");

    RunResult english = run(u, {"remove", "-h"});
    EXPECT_EQ(english.status, 0);
    EXPECT_EQ(english.err, "Usage:\n"
                           "    mendctl remove -i patch-id\n"
                           "        -n system-name\n"
                           "        -H host-name:port\n"
                           "        -u user-name\n"
                           "        -p user-password\n"
                           "        -r role-name\n"
                           "        -l role-password\n"
                           "    mendctl remove -L -i patch-id\n");
}

// A caller who could name a locale or catalogue of his own could feed the
// set-user-ID program forged format strings. The C library refuses locale
// paths in LANGUAGE and LOCPATH when the process is set-user-ID (the same
// forgeries work on a copy without the bit, which shows they are real), and
// locale names with a "/" always.
TEST_F(Locale, ForgedLocalesAndCataloguesAreIgnoredWhenSetUserId) {
    TestUser u = adminUser();
    forgedLocale("/tmp/forged");
    forgedCatalogue("/tmp/forged/LC_MESSAGES/" + std::string(domainFile), "FORGED");
    // A locale of a made-up name found through LOCPATH, with a catalogue
    // that would be taken from the trusted directory.
    forgedLocale("/tmp/locpath/xx_XX.UTF-8");
    forgedCatalogue(std::string(MENDCTL_LOCALEDIR) + "/xx/LC_MESSAGES/" + domainFile, "XX");
    fs::copy_file("/usr/bin/mendctl", "/tmp/mendctl-plain");
    chmod("/tmp/mendctl-plain", 0755);

    const std::string relative = std::string(climb) + "/tmp/forged";
    struct Case {
        std::vector<std::string> env;
        std::string plain; // what the copy without the set-user-ID bit says
    };
    const Case cases[] = {
        {{"LANG=C.UTF-8", "LANGUAGE=" + relative},     "FORGED frob.\n"            },
        {{"LANG=de_DE.UTF-8", "LANGUAGE=" + relative}, "FORGED frob.\n"            },
        {{"LOCPATH=/tmp/locpath", "LANG=xx_XX.UTF-8"}, "XX frob.\n"                },
        {{"LANG=" + relative},                         "Unknown subcommand frob.\n"},
        {{"LC_ALL=/tmp/forged"},                       "Unknown subcommand frob.\n"},
    };
    for (const auto &c : cases) {
        RunOptions options;
        options.env = c.env;
        RunResult r = run(u, {"frob"}, options);
        EXPECT_EQ(r.status, 126) << testing::PrintToString(c.env);
        EXPECT_EQ(r.err, "Unknown subcommand frob.\n") << testing::PrintToString(c.env);
        RunResult plain = runProgram(u, "/tmp/mendctl-plain", {"mendctl", "frob"}, options);
        EXPECT_EQ(plain.err, c.plain) << testing::PrintToString(c.env);
    }
}

// The tools run with the caller's language, but the lines that mendctl's
// filters match are a protocol: a translation must not let a progress line
// through or hide the install log's name.
class LocaleWithTools : public Locale {
  protected:
    void prepare() override {
        Locale::prepare();
        if (HasFatalFailure())
            return;
        installTools();
        writeFile("/opt/app/conf", "old\n");
        patch("/var/spool/patch", "100001-01", "First patch");
        patch("/var/spool/patch-source", "100002-01", "Second patch");
    }

    void patch(const std::string &where, const std::string &id, const std::string &synopsis) {
        std::string pkg = where + "/" + id + "/PKG" + id.substr(0, 6);
        writeFile(pkg + "/pkginfo",
                  "ZOLT_PATCHID=" + id + "\nZOLT_PATCH_SYNOPSIS=" + synopsis + "\n");
        writeFile(pkg + "/root/opt/app/conf", "from " + id + "\n");
    }
};

TEST_F(LocaleWithTools, TheToolsSpeakTheFiltersLanguageInEveryLocale) {
    TestUser u = adminUser();
    struct Case {
        std::vector<std::string> env;
        std::string added, removed, layer;
    };
    // clang-format off
    const Case cases[] = {
        {{"LANG=C"},           "add patch 100001-01\n",              "remove patch 100001-01\n",        "default"},
        {{"LANG=de_DE.UTF-8"}, "Patch 100001-01 wird installiert\n", "Patch 100001-01 wird entfernt\n", "Vorgabe"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.env));
        RunResult add = runWith(u, {"add", "-L", "-i", "100001-01"}, c.env);
        EXPECT_EQ(add.status, 0);
        EXPECT_EQ(add.out, c.added);
        EXPECT_EQ(add.err, "");
        EXPECT_EQ(readFile("/opt/app/conf"), "from 100001-01\n");

        RunResult analyze = runWith(u, {"analyze", "-L"}, c.env);
        EXPECT_EQ(analyze.status, 0);
        EXPECT_EQ(analyze.out, "100002-01 Second patch\n");
        EXPECT_EQ(analyze.err, "");

        // The tools' own messages are translated, from mendctl's catalogue.
        RunResult get = runWith(u, {"get", "-L", "fixwise.download.directory"}, c.env);
        EXPECT_EQ(get.status, 0);
        EXPECT_EQ(get.out,
                  "# " + c.layer +
                      ": fixwise.download.directory.default in /usr/lib/patch/Config.properties\n"
                      "fixwise.download.directory=/var/spool/patch\n");
        EXPECT_EQ(get.err, "");

        RunResult remove = runWith(u, {"remove", "-L", "-i", "100001-01"}, c.env);
        EXPECT_EQ(remove.status, 0);
        EXPECT_EQ(remove.out, c.removed);
        EXPECT_EQ(remove.err, "");
        EXPECT_EQ(readFile("/opt/app/conf"), "old\n");
    }
}

} // namespace
