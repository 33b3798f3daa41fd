// fixrepo: the publisher's tool of a signed patch repository, run without
// privileges by whoever publishes.
//
//   fixrepo keygen -p PUBLIC-FILE -s SECRET-FILE
//   fixrepo add DIR SOURCE...
//   fixrepo publish DIR -k SECRET-FILE [-k SECRET-FILE...] [-n NAME] [-e DAYS]
//   fixrepo verify URL-OR-DIR -p PUBLIC-FILE [-p ...] [-t THRESHOLD] [-c CA-FILE]
//
// The repository is a directory served as it is: DIR/fixindex, the signed
// index, and DIR/patches/ID.jar, archives that never change once published.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsops.h"
#include "patchinfo.h"
#include "paths.h"
#include "repoarchive.h"
#include "repoindex.h"
#include "reposource.h"
#include "toolmain.h"
#include "util.h"

namespace {

// Exit codes.
enum : int {
    FR_FAILED = 1, // refused, or a file could not be read or written
    // For a command line that usage() turns away. An option value out of range, such as -e 0, is
    // refused with FR_FAILED instead.
    FR_USAGE = 2,
};

// The index may be dated this far ahead of the clock that checks it.
constexpr time_t clockSlack = 5 * 60;

[[noreturn]] void usage() {
    fatal(FR_USAGE, "%s",
          _("usage: fixrepo keygen -p public-file -s secret-file\n"
            "       fixrepo add directory source ...\n"
            "       fixrepo publish directory -k secret-file ... [-n name] "
            "[-e days]\n"
            "       fixrepo verify url-or-directory -p public-file ... [-t threshold] "
            "[-c ca-file]"));
}

// Ends the run through fail with a reason. keygen and addOne reach it inside try blocks, directly
// or through writeNew, and count on an exception so that their handlers can remove what was half
// made.
[[noreturn]] void refuse(const std::string &why) {
    fail(FR_FAILED, why);
}

// A new temporary directory, or the run refused with the reason.
char *scratch() {
    Result<std::string> dir = tmpdirCreate();
    if (!dir)
        refuse(dir.error().message);
    // The copy is on the C heap: whoever calls scratch removes the directory with rmrf and then
    // releases the name with free, as addOne and Remote do.
    return safeStrdup(dir->c_str());
}

// Reads a whole regular file into memory or ends the run. A file of exactly `limit` bytes passes:
// with 4096, a file of 4096 bytes is returned and one of 4097 is refused.
std::string readSmall(const std::string &path, size_t limit) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG
    // test below then refuses it before a byte is read.
    Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0)
        refuse(sysFailure(path, errno).text);
    if (!S_ISREG(st.st_mode))
        refuse(sysFailure(path, EINVAL).text);
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            refuse(sysFailure(path, errno).text);
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        // Counted from what was read and not taken from st_size, so a file that grows meanwhile is
        // caught too. The text passes the limit by at most one buffer before the refusal.
        if (text.size() > limit)
            refuse(strprintf(_("%s: larger than %zu bytes"), path.c_str(), limit));
    }
    return text;
}

// A new file (never one that exists) holding `data` with `mode`.
void writeNew(const std::string &path, const std::string &data, mode_t mode) {
    Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        if (errno == EEXIST)
            refuse(strprintf(_("%s: exists; not overwritten"), path.c_str()));
        refuse(sysFailure(path, errno).text);
    }
    // The umask may have trimmed the mode given to open, so it is set again on the descriptor.
    // fsync comes last, so that a write error the kernel reports late still fails the call.
    if (fchmod(fd.get(), mode) != 0 || !writeAll(fd.get(), data.data(), data.size()) ||
        fsync(fd.get()) != 0) {
        // unlink may change errno, so the cause is kept before the partial file goes.
        int e = errno;
        unlink(path.c_str());
        refuse(sysFailure(path, e).text);
    }
}

// fsync on a file does not make its name in the directory durable. addOne and publish call this
// after their rename, so that the new name survives a crash.
void syncDir(const std::string &dir) {
    Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || fsync(fd.get()) != 0)
        refuse(sysFailure(dir, errno).text);
}

// Writes the secret file first and the public one second, and takes the secret back if the public
// one fails, so that a failed run does not leave half a pair.
int keygen(int argc, char **argv) {
    const char *pub = nullptr, *sec = nullptr;
    int c;
    // The leading + stops getopt at the first word that is not an option; such a word leaves
    // optind below argc and ends in usage().
    while ((c = getopt(argc, argv, "+p:s:")) != -1) {
        if (c == 'p')
            pub = optarg;
        else if (c == 's')
            sec = optarg;
        else
            usage();
    }
    if (pub == nullptr || sec == nullptr || optind != argc)
        usage();
    struct stat st;
    // An early look, so that an existing public file is refused before a secret key is written. If
    // one appears after this, the O_EXCL in writeNew still refuses it.
    if (lstat(pub, &st) == 0)
        refuse(strprintf(_("%s: exists; not overwritten"), pub));
    repo::PublicKey p;
    repo::SecretKey s;
    repo::generateKeyPair(&p, &s);
    std::string secret = repo::formatSecretKey(s);
    sodium_memzero(&s, sizeof s);
    writeNew(sec, secret, 0600);
    sodium_memzero(secret.data(), secret.size());
    try {
        writeNew(pub, repo::formatPublicKey(p), 0644);
    } catch (const ToolFailure &) {
        // Left behind, the secret file would also make the next keygen with the same names refuse.
        unlink(sec);
        throw;
    }
    printf(_("Key %s: public key in %s, secret key in %s.\n"), repo::keyIdText(p.keyId).c_str(),
           pub, sec);
    return 0;
}

// An existing name counts as success, so that add can be run again on a repository that is already
// there.
void makeDir(const std::string &dir) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        refuse(sysFailure(dir, errno).text);
}

// SIZE_MAX stands for no limit here. Both files are held in memory at once while they are
// compared.
bool sameBytes(const std::string &a, const std::string &b) {
    return readSmall(a, SIZE_MAX) == readSmall(b, SIZE_MAX);
}

// One SOURCE: a patch directory named by its ID, or ID.jar.
void addOne(const std::string &dir, std::string source) {
    // With a trailing slash the base name would be empty: "p/1234-01/" has to become "p/1234-01"
    // to give the ID "1234-01". A lone "/" is kept.
    while (source.size() > 1 && source.back() == '/')
        source.pop_back();
    struct stat st;
    if (stat(source.c_str(), &st) != 0)
        refuse(sysFailure(source, errno).text);
    std::string name = fsBaseName(source);
    char *unpacked = nullptr;
    std::string patchDir = source;
    // The size test keeps a file named just ".jar" out, as nothing would be left for the ID.
    // "1234-01.jar" gives "1234-01".
    if (S_ISREG(st.st_mode) && name.size() > 4 && name.ends_with(".jar")) {
        name.resize(name.size() - 4);
        unpacked = scratch();
        if (repo::runFixed({paths::unzip, "-q", "-o", source, "-d", unpacked}, "") != 0) {
            // The cleanup lambda does not exist yet at this point, so the directory is removed
            // here before the refusal.
            rmrfBeforeFatal(unpacked);
            refuse(source + ": " + _("unzip failed"));
        }
        // The archive has to hold a top directory named by the ID; patchReadDir below reports an
        // error if it is not there.
        patchDir = std::string(unpacked) + "/" + name;
    } else if (!S_ISDIR(st.st_mode)) {
        refuse(strprintf(_("%s: neither a patch directory nor an ID.jar archive"), source.c_str()));
    }
    // Does nothing for a source that was a directory, and nothing on a second call, since the
    // pointer is cleared.
    auto cleanup = [&] {
        if (unpacked != nullptr) {
            rmrf(unpacked);
            free(unpacked);
            unpacked = nullptr;
        }
    };
    PatchInfo info;
    // The checks form a chain in which the first error stands and the later ones are skipped, so
    // info is not looked at unless it was read. The unpacked copy is removed in one place before
    // the refusal.
    std::string error = patchReadDir(patchDir, info);
    if (error.empty() && !patchIsPlainId(name))
        error = source + ": " + _("bad patch ID") + " " + name;
    if (error.empty() && patchIdOf(info) != name)
        error = source + ": " + strprintf(_("holds patch %s"), patchIdOf(info).c_str());
    // What the index would carry of it: refused here, not at the publication.
    if (error.empty() &&
        (!repo::plainText(info.synopsis) || !repo::plainText(info.props.value_or(""))))
        error = source + ": " + _("control characters in its synopsis or properties");
    if (!error.empty()) {
        cleanup();
        refuse(error);
    }
    std::string patches = dir + "/patches";
    std::string final = patches + "/" + name + ".jar";
    // In the same directory as the final name, so that the rename stays within one file system.
    // The leading dot makes publish pass over it when it lists the archives.
    std::string temp = patches + "/." + name + ".jar.tmp-" + std::to_string(getpid());
    // Clears what an earlier process with the same number may have left after a crash.
    unlink(temp.c_str());
    error = repo::packPatch(patchDir, temp);
    cleanup();
    if (!error.empty()) {
        unlink(temp.c_str());
        refuse(error);
    }
    try {
        Fd fd(open(temp.c_str(), O_RDONLY | O_CLOEXEC));
        // The archive becomes readable for the web server and reaches the disk before it gets its
        // final name. A crash after the rename then cannot leave a published name with missing
        // data.
        if (fd.get() < 0 || fchmod(fd.get(), 0644) != 0 || fsync(fd.get()) != 0)
            throwErrno(temp);
        struct stat old;
        if (lstat(final.c_str(), &old) == 0) {
            // Published archives never change: the same bytes again are fine.
            if (!sameBytes(temp, final))
                refuse(strprintf(_("%s is already published with other bytes"), name.c_str()));
            unlink(temp.c_str());
            printf(_("Patch %s is already in %s.\n"), name.c_str(), dir.c_str());
            return;
        }
        // If another run published the same ID since the lstat above, RENAME_NOREPLACE fails with
        // EEXIST where a plain rename would replace that archive.
        if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0)
            throwErrno(final);
        syncDir(patches);
    } catch (...) {
        // Once the rename has succeeded the temporary name is gone, so a failure of syncDir leaves
        // the published archive in place.
        unlink(temp.c_str());
        throw;
    }
    printf(_("Patch %s added to %s.\n"), name.c_str(), dir.c_str());
}

int add(int argc, char **argv) {
    // add takes no options, so getopt has to return -1 at once. Two words must remain: the
    // directory and at least one source.
    if (getopt(argc, argv, "+") != -1 || argc - optind < 2)
        usage();
    std::string dir = argv[optind];
    makeDir(dir);
    makeDir(dir + "/patches");
    // Sources are added one by one. A refusal ends the run there, and those added before it stay
    // in the repository.
    for (int i = optind + 1; i < argc; ++i)
        addOne(dir, argv[i]);
    return 0;
}

// The index's stanza of one archive, read from its bytes and its pkginfo.
repo::IndexPatch describe(const std::string &dir, const std::string &id) {
    std::string jar = dir + "/patches/" + id + ".jar";
    repo::IndexPatch p;
    // O_NOFOLLOW refuses a symbolic link in place of the archive, here with ELOOP from open.
    Fd fd(open(jar.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0)
        refuse(sysFailure(jar, errno).text);
    repo::Sha256 hash;
    char buf[65536];
    // Size and hash are taken from the same read, so they describe the same bytes even if st_size
    // should differ.
    uint64_t total = 0;
    for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            refuse(sysFailure(jar, errno).text);
        hash.update(buf, static_cast<size_t>(n));
        total += static_cast<uint64_t>(n);
    }
    PatchInfo info;
    if (std::string e = repo::readArchiveInfo(jar, id, &info); !e.empty())
        refuse(e);
    // The index lists an archive under its file name, so a file renamed by hand to another ID
    // stops the publication here.
    if (patchIdOf(info) != id)
        refuse(jar + ": " + strprintf(_("holds patch %s"), patchIdOf(info).c_str()));
    repo::fillFromPatch(&p, info);
    p.size = total;
    p.sha256 = hash.hex();
    return p;
}

// Builds a new index from the archives now in DIR/patches and signs it with each key given. Keys
// and the old index are checked before the archives are read, and fixindex is touched by nothing
// but the final rename, so a refusal before that leaves the old index in service.
int publish(int argc, char **argv) {
    // The directory comes before the options, which is why getopt is started at word 2.
    if (argc < 2 || argv[1][0] == '-')
        usage();
    std::string dir = argv[1];
    optind = 2;
    std::vector<std::string> keyFiles;
    const char *name = nullptr;
    long days = 7;
    int c;
    while ((c = getopt(argc, argv, "+k:n:e:")) != -1) {
        switch (c) {
        case 'k':
            keyFiles.emplace_back(optarg);
            break;
        case 'n':
            name = optarg;
            break;
        case 'e': {
            char *end = nullptr;
            // strtol reports overflow through errno alone, so it is cleared first. end == optarg
            // catches text without digits, and *end catches a rest such as the "d" of "7d".
            errno = 0;
            days = strtol(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || days < 1 || days > 3650)
                refuse(strprintf(_("%s: the expiry is a number of days from 1 to 3650"), optarg));
            break;
        }
        default:
            usage();
        }
    }
    if (keyFiles.empty() || optind != argc)
        usage();
    if (name != nullptr && !repo::validName(name))
        refuse(
            strprintf(_("%s: a repository name is letters, digits, \".\", \"_\" and \"-\""), name));
    std::vector<repo::SecretKey> keys;
    for (const std::string &f : keyFiles) {
        repo::SecretKey k;
        std::string text = readSmall(f, 4096);
        if (std::string e = repo::parseSecretKey(text, &k); !e.empty())
            refuse(f + ": " + e);
        sodium_memzero(text.data(), text.size());
        // Two -k files may hold the same key; the index would then carry two signatures by one
        // signer.
        for (const repo::SecretKey &other : keys)
            if (memcmp(other.sk, k.sk, sizeof k.sk) == 0)
                refuse(f + ": " + _("the same key is given twice"));
        keys.push_back(k);
    }

    repo::IndexBody body;
    std::string indexPath = dir + "/fixindex";
    struct stat st;
    // An existing index supplies the name and the version to count on from. One that cannot be
    // parsed stops the run, because restarting at 1 would lower the version.
    if (lstat(indexPath.c_str(), &st) == 0) {
        std::string current = readSmall(indexPath, repo::indexLimit);
        std::string_view text;
        std::vector<repo::Signature> sigs;
        repo::IndexBody old;
        std::string e = repo::splitIndex(current, &text, &sigs);
        if (e.empty())
            e = repo::parseBody(text, &old);
        if (!e.empty())
            refuse(indexPath + ": " + e);
        if (name != nullptr && old.name != name)
            refuse(strprintf(_("the repository is named %s, not %s"), old.name.c_str(), name));
        body.name = old.name;
        // Each publication counts up by one, even with unchanged archives: after version 41 comes
        // 42.
        body.version = old.version + 1;
    } else if (errno == ENOENT) {
        if (name == nullptr)
            refuse(_("the first publication needs a name (-n)"));
        body.name = name;
        body.version = 1;
    } else {
        refuse(sysFailure(indexPath, errno).text);
    }

    std::vector<std::string> ids;
    {
        std::string patches = dir + "/patches";
        Fd fd(open(patches.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // A missing patches directory is accepted and gives an index without patches; another
        // error is refused.
        if (fd.get() >= 0) {
            for (const std::string &n : fsListDir(fd.get(), patches))
                if (n[0] != '.' && n.size() > 4 && n.ends_with(".jar"))
                    ids.push_back(n.substr(0, n.size() - 4));
        } else if (errno != ENOENT) {
            refuse(sysFailure(patches, errno).text);
        }
    }
    // fsListDir sorted the names with their suffix, which can be another order: "a-1.jar" comes
    // before "a.jar" because '-' sorts before '.', but the ID "a" comes before "a-1".
    std::sort(ids.begin(), ids.end());
    for (const std::string &id : ids) {
        if (!patchIsPlainId(id))
            refuse(strprintf(_("%s/patches/%s.jar: bad patch ID"), dir.c_str(), id.c_str()));
        body.patches.push_back(describe(dir, id));
    }
    body.date = time(nullptr);
    // In seconds: the default of 7 days adds 604800.
    body.expires = body.date + days * 86400;
    std::string text = repo::formatBody(body);
    // What the hosts will read, read here first.
    repo::IndexBody check;
    if (std::string e = repo::parseBody(text, &check); !e.empty())
        refuse(strprintf(_("the index would not be readable: %s"), e.c_str()));
    // The comment is made from name and version and handed to sign with the text; verify later
    // passes the same two values to countSigners.
    std::string comment = repo::trustedCommentFor(body.name, body.version);
    std::string index = text + repo::beginMarker + "\n";
    // By reference, so that the wipe at the end of each turn clears the key in the vector and not
    // a copy.
    for (repo::SecretKey &k : keys) {
        index += repo::formatSignature(repo::sign(k, text, comment),
                                       "signature from fixrepo key " + repo::keyIdText(k.keyId));
        sodium_memzero(&k, sizeof k);
    }
    index += std::string(repo::endMarker) + "\n";

    // Written beside fixindex and renamed over it, so that a reader gets either the whole old
    // index or the whole new one.
    std::string temp = dir + "/.fixindex.tmp-" + std::to_string(getpid());
    unlink(temp.c_str());
    writeNew(temp, index, 0644);
    if (rename(temp.c_str(), indexPath.c_str()) != 0) {
        int e = errno;
        unlink(temp.c_str());
        refuse(sysFailure(indexPath, e).text);
    }
    syncDir(dir);
    printf(_("Published %s version %llu: %zu patches, expires %s.\n"), body.name.c_str(),
           static_cast<unsigned long long>(body.version), body.patches.size(),
           repo::formatTime(body.expires).c_str());
    return 0;
}

// A repository on a server, fetched as a host fetches it (libcurl, https
// redirects only, sizes bounded) but as ourselves, into a fresh directory.
struct Remote {
    char *tmp = nullptr;
    std::string dir;
    Fd fd;
    repo::Fetcher f;
    void open(const std::string &url, const char *cafile) {
        tmp = scratch();
        dir = tmp;
        fd = Fd(::open(tmp, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::string base = url;
        while (base.size() > 8 && base.back() == '/')
            base.pop_back();
        f.cfg.urls = {base};
        f.cfg.cafile = cafile != nullptr ? cafile : "";
        f.partialFd = fd.get();
        f.partialPath = dir;
        f.drop = false;
    }
    std::string get(const std::string &rel, const std::string &name, uint64_t limit,
                    bool read = true) {
        bool refused = false;
        if (std::string why = f.fetch(0, rel, name, limit, false, &refused); !why.empty())
            refuse(why);
        // Archives are fetched with read set to false: they stay on disk for checkArchive and may
        // be larger than indexLimit.
        return read ? readSmall(dir + "/" + name, repo::indexLimit) : "";
    }
    ~Remote() {
        // tmp is null for a local repository, where open is not called. On a refusal the exception
        // runs this too, so the fetched files go in that case as well.
        if (tmp != nullptr) {
            rmrf(tmp);
            free(tmp);
        }
    }
};

// Checks in a fixed order: signatures over the raw text, then the parsed body, the number of
// signers, the dates, and last the archives, so that none is fetched for an index that was
// refused.
int verify(int argc, char **argv) {
    if (argc < 2 || argv[1][0] == '-')
        usage();
    std::string where = argv[1];
    optind = 2;
    std::vector<repo::PublicKey> keys;
    unsigned long threshold = 1;
    int c;
    const char *cafile = nullptr;
    while ((c = getopt(argc, argv, "+p:t:c:")) != -1) {
        switch (c) {
        case 'c':
            cafile = optarg;
            break;
        case 'p': {
            repo::PublicKey k;
            if (std::string e = repo::parsePublicKey(readSmall(optarg, 4096), &k); !e.empty())
                refuse(std::string(optarg) + ": " + e);
            keys.push_back(k);
            break;
        }
        case 't': {
            char *end = nullptr;
            errno = 0;
            threshold = strtoul(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || threshold < 1 ||
                threshold > repo::signatureLimit)
                refuse(strprintf(_("%s: the threshold is a number from 1 to %zu"), optarg,
                                 repo::signatureLimit));
            break;
        }
        default:
            usage();
        }
    }
    if (keys.empty() || optind != argc)
        usage();
    if (where.starts_with("file://"))
        where = where.substr(7);
    bool remote = where.starts_with("https://") || where.starts_with("http://");
    if (!remote && (where.empty() || where[0] != '/'))
        where = "./" + where;
    // What a server holds is fetched into a directory of our own first.
    Remote fetched;
    if (remote)
        fetched.open(where, cafile);
    std::string file = remote ? fetched.get("fixindex", "fixindex", repo::indexLimit)
                              : readSmall(where + "/fixindex", repo::indexLimit);
    std::string_view text;
    std::vector<repo::Signature> sigs;
    repo::IndexBody body;
    std::string e = repo::splitIndex(file, &text, &sigs);
    if (!e.empty())
        refuse(where + "/fixindex: " + e);
    // As a host reads it: nothing of the body before a trusted key signed it.
    std::vector<repo::Signer> valid = repo::validSigners(text, sigs, keys);
    if (valid.empty())
        refuse(_("fixindex: not signed by a trusted key"));
    if (e = repo::parseBody(text, &body); !e.empty())
        refuse(where + "/fixindex: " + e);
    // validSigners worked on the raw text alone. Which of those signers count for this name and
    // version can be told once the body is parsed, so the result may be 0 although valid is not
    // empty.
    size_t signers = repo::countSigners(valid, body.name, body.version);
    if (signers == 0)
        refuse(_("fixindex: not signed by a trusted key"));
    if (signers < threshold)
        refuse(strprintf(_("fixindex: signed by %zu trusted keys, fewer than %lu"), signers,
                         threshold));
    time_t now = time(nullptr);
    // An index is expired from the very second it names. The date test after this one allows 300
    // seconds for a clock that runs behind.
    if (body.expires <= now)
        refuse(strprintf(_("fixindex: expired on %s; the clock says %s"),
                         repo::formatTime(body.expires).c_str(), repo::formatTime(now).c_str()));
    if (body.date > now + clockSlack)
        refuse(strprintf(_("fixindex: dated %s, later than the clock (%s): is the clock wrong?"),
                         repo::formatTime(body.date).c_str(), repo::formatTime(now).c_str()));
    for (const repo::IndexPatch &p : body.patches) {
        // A local archive is checked where it lies, under p.file. A remote one is stored under its
        // ID in the temporary directory, with the signed size as the limit of the transfer.
        std::string path = where + "/" + p.file;
        if (remote) {
            fetched.get(p.file, p.id + ".jar", p.size, false);
            path = fetched.dir + "/" + p.id + ".jar";
        }
        if (std::string bad = repo::checkArchive(path, p); !bad.empty())
            refuse(bad);
    }
    printf(_("Repository %s, version %llu, expires %s, %zu patches.\n"), body.name.c_str(),
           static_cast<unsigned long long>(body.version), repo::formatTime(body.expires).c_str(),
           body.patches.size());
    return 0;
}

int run(int argc, char **argv) {
    // The files it writes are for the web server's readers; the secret key
    // and the temporary files get their modes explicitly.
    umask(022);
    // unzip's option variables must not make it read an archive otherwise
    // than fxwsvc, whose environment holds none, will read it.
    unsetenv("UNZIP");
    unsetenv("UNZIPOPT");
    if (!repo::cryptoInit())
        refuse(_("libsodium cannot be used"));
    if (argc < 2)
        usage();
    std::string cmd = argv[1];
    // Shifted by one so that the subcommand stands where getopt expects the program name, and
    // option parsing starts at the word after it.
    --argc;
    ++argv;
    optind = 1;
    if (cmd == "keygen")
        return keygen(argc, argv);
    if (cmd == "add")
        return add(argc, argv);
    if (cmd == "publish")
        return publish(argc, argv);
    if (cmd == "verify")
        return verify(argc, argv);
    usage();
}

} // namespace

int main(int argc, char **argv) {
    // What fails undecided ends as a refusal, a status of its manual page.
    return toolMain({"fixrepo", FR_FAILED, nullptr, nullptr, false}, run, argc, argv);
}
