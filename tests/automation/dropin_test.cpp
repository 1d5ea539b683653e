// The registration of an installed tree: the packaged file, then the drop-in folder that hosts
// register into. Copies of the loader and an edition in a temporary prefix find both by their
// own location, as an installation does.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "VelmorAuto.h"

// GCC 12's leak checker takes a thread-local block of a library loaded at run time that
// happens to start 16 bytes into a page for one with a header in front, reads a size from the
// bytes before it and faults at exit. This process loads several such libraries (the copies and
// the build tree's editions); without thread-local blocks as roots the checker can only report
// more, never less.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() {
    return "use_tls=0";
}

namespace {

namespace fs = std::filesystem;

// Builds a throwaway installation under /tmp, fills its registration files, and asks the copied
// loader to create objects by ProgID, so that the result number and error text show which file
// decided. Prefix holds the directory, the two library handles and the saved VELMOR_CLASSES value
// for the length of a test. Files go in through Write before Create is called, and Loaded has to
// be checked before a function is fetched from either library. The second test lets the edition
// write and remove its own registration and compares the files it leaves byte for byte.
constexpr const char* kCurrentClsid = "62AE9414-C57C-44F7-A535-3B50B1A3900D";
constexpr const char* kLegacyClsid = "0AD426BB-7123-4370-8396-A435FE6BA8D3";

// A file that cannot be opened reads as an empty string, so a missing file fails the comparison
// instead of throwing.
std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A prefix with copies of the loader and the current edition in its library folder; the
// loader's functions come from the copy. Through a link, both are loaded by way of a folder
// whose first part links to the prefix's own (as /lib/<triplet> names /usr/lib/<triplet> on a
// merged /usr): the installation's files lie relative to the real folder, not to that name.
class Prefix {
  public:
    enum Load { kDirect, kThroughLink };
    explicit Prefix(Load load = kDirect) {
        char dir[] = "/tmp/velmor-prefix-XXXXXX";
        root_ = fs::canonical(::mkdtemp(dir));
        libdir_ = root_ / VELMOR_TEST_LIBDIR;
        fs::create_directories(libdir_);
        fs::copy_file(VMAUTO_SO, libdir_ / "libVelmorAuto.so.1");
        fs::copy_file(VELMORIF2_SO, libdir_ / "libVelmorIF2.so.1");
        if (const char* env = std::getenv("VELMOR_CLASSES")) saved_ = env;
        ::unsetenv("VELMOR_CLASSES");
        fs::path from = libdir_;
        if (load == kThroughLink) {
            const fs::path first = *fs::path(VELMOR_TEST_LIBDIR).begin();
            fs::create_directories(root_ / "merged");
            fs::create_directory_symlink(root_ / first, root_ / "merged" / first);
            from = root_ / "merged" / VELMOR_TEST_LIBDIR;
        }
        loader_ = dlopen((from / "libVelmorAuto.so.1").c_str(), RTLD_NOW | RTLD_LOCAL);
        edition_ = dlopen((from / "libVelmorIF2.so.1").c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    ~Prefix() {
        if (edition_) dlclose(edition_);
        if (loader_) dlclose(loader_);
        if (!saved_.empty()) ::setenv("VELMOR_CLASSES", saved_.c_str(), 1);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    bool Loaded() const { return loader_ && edition_; }
    const fs::path& Root() const { return root_; }
    const fs::path& Libdir() const { return libdir_; }
    fs::path Packaged() const { return root_ / "share/velmor/classes.conf"; }
    fs::path DropIns() const { return root_ / "etc/velmor/classes.d"; }

    // Fn is a function type taken from the header, such as decltype(VmAuto_CreateObject). The cast
    // is unchecked, and dlsym gives null for a name the library does not export.
    template <typename Fn>
    Fn* Loader(const char* name) const {
        return reinterpret_cast<Fn*>(dlsym(loader_, name));
    }
    template <typename Fn>
    Fn* Edition(const char* name) const {
        return reinterpret_cast<Fn*>(dlsym(edition_, name));
    }

    // 0, or the error's number with its description in *text.
    int Create(const char* progid, std::string* text = nullptr) const {
        VmObject* obj = nullptr;
        VmError e{};
        const int r =
            Loader<decltype(VmAuto_CreateObject)>("VmAuto_CreateObject")(progid, &obj, &e);
        // Released through the same copy that created it; the callers need just the number and the
        // text.
        if (obj) Loader<decltype(VmObject_Release)>("VmObject_Release")(obj);
        if (text) *text = e.description;
        return r;
    }

  private:
    fs::path root_, libdir_;
    std::string saved_;
    void* loader_ = nullptr;
    void* edition_ = nullptr;
};

// Creates the parent folders first, since ofstream does not, and replaces a file that exists. The
// temporary stream closes at the end of its statement, so the loader finds the complete text.
void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

TEST(DropIn, RegistrationsAreReadAfterThePackagedFileInNameOrder) {
    Prefix p;
    ASSERT_TRUE(p.Loaded()) << dlerror();
    // The loader works this path out from where it lies, so it may contain steps such as "lib/..";
    // normalizing makes it comparable as text.
    ASSERT_EQ(fs::path(p.Loader<decltype(VmAuto_RegistrationPath)>("VmAuto_RegistrationPath")())
                  .lexically_normal(),
              p.Packaged());
    const std::string current = std::string(kCurrentClsid) + " " + VELMORIF2_SO + "\n";
    const std::string legacy = std::string(kLegacyClsid) + " " + VELMORIF_SO + "\n";
    const std::string missing = std::string(kCurrentClsid) + " /nonexistent/libNone.so\n";
    // Overridden.Class points at a missing library here and at a real one in 10-first.conf, so
    // creating it succeeds only if the drop-in wins.
    Write(p.Packaged(), "Packaged.Only " + current + "Overridden.Class " + missing);
    Write(p.DropIns() / "10-first.conf", "overridden.class " + current + "Order.Class " + current);
    Write(p.DropIns() / "20-second.conf", "# a later file\nORDER.CLASS " + missing);
    // Not registrations: hidden files, files of other names, a registration being written.
    Write(p.DropIns() / ".hidden.conf", "Hidden.Class " + current);
    Write(p.DropIns() / "30-notes.txt", "Notes.Class " + current);
    Write(p.DropIns() / "40-pending.conf.new", "Pending.Class " + current);
    Write(p.DropIns() / "50-legacy.conf", "Legacy.Class " + legacy);

    struct Case {
        const char* progid;
        int result;
        // Fragments that must all occur in the error description.
        std::vector<std::string> named;
    };
    const std::vector<Case> cases = {
        {"Packaged.Only", 0, {}},
        {"Overridden.Class", 0, {}},
        {"Legacy.Class", 0, {}},
        {"Order.Class", 429, {"20-second.conf line 2", "/nonexistent/libNone.so"}},
        {"Hidden.Class", 429, {"not registered", p.Packaged().string(), p.DropIns().string()}},
        {"Notes.Class", 429, {"not registered"}},
        {"Pending.Class", 429, {"not registered"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.progid);
        std::string text;
        EXPECT_EQ(p.Create(c.progid, &text), c.result) << text;
        for (const std::string& part : c.named) {
            EXPECT_NE(text.find(part), std::string::npos) << text;
        }
    }

    // Each file has the limits of the packaged one, and a broken one is named with its line
    // (a class found before stays found: its library is loaded).
    struct Broken {
        std::string text;
        std::string named;
    };
    const std::vector<Broken> broken = {
        {"# fine\nHalf.Class only-two\n", "25-broken.conf line 2: expected"},
        {"Long.Class 1 /" + std::string(5000, 'a') + "\n", "25-broken.conf: line 1 is longer"},
        {std::string(2 << 20, '#'), "25-broken.conf: larger than 1048576 bytes"},
    };
    for (const Broken& b : broken) {
        // The same name is reused, so one broken file at a time is in the folder.
        Write(p.DropIns() / "25-broken.conf", b.text);
        std::string text;
        EXPECT_EQ(p.Create("Any.Class", &text), 429);
        EXPECT_NE(text.find(p.DropIns().string() + "/" + b.named), std::string::npos) << text;
    }
    fs::remove(p.DropIns() / "25-broken.conf");
    // A folder whose name ends in .conf is reported too, not skipped.
    fs::create_directory(p.DropIns() / "26-folder.conf");
    std::string text;
    EXPECT_EQ(p.Create("Any.Class", &text), 429);
    EXPECT_NE(text.find("26-folder.conf: not a regular file"), std::string::npos) << text;
}

TEST(DropIn, ALoaderNamedThroughALinkedFolderReadsTheRealInstallation) {
    Prefix p(Prefix::kThroughLink);
    ASSERT_TRUE(p.Loaded()) << dlerror();
    EXPECT_EQ(fs::path(p.Loader<decltype(VmAuto_RegistrationPath)>("VmAuto_RegistrationPath")()),
              p.Packaged());
    // As installed: the library relative to the packaged file's folder.
    Write(p.Packaged(), std::string("VelmorIF2.Interface ") + kCurrentClsid + " " +
                            (p.Libdir() / "libVelmorIF2.so.1")
                                .lexically_relative(p.Packaged().parent_path())
                                .string() +
                            "\n");
    std::string text;
    EXPECT_EQ(p.Create("VelmorIF2.Interface", &text), 0) << text;
    // A host's registration lands in, and is read from, the same installation.
    Write(p.DropIns() / "50-alias.conf",
          std::string("Alias.Interface ") + kCurrentClsid + " " + VELMORIF2_SO + "\n");
    EXPECT_EQ(p.Create("Alias.Interface", &text), 0) << text;
}

TEST(DropIn, AnEditionRegistersIntoTheDropInFolderAndNeverIntoThePackagedFile) {
    Prefix p;
    ASSERT_TRUE(p.Loaded()) << dlerror();
    // An unrelated entry, so that a rewrite of the packaged file would show in the comparisons
    // below.
    const std::string packaged = "Other.Class 33333333-3333-3333-3333-333333333333 /x/lib.so\n";
    Write(p.Packaged(), packaged);
    auto reg = p.Edition<decltype(VmServer_Register)>("VmServer_Register");
    auto unreg = p.Edition<decltype(VmServer_Unregister)>("VmServer_Unregister");
    ASSERT_TRUE(reg && unreg);
    VmError e{};
    ASSERT_EQ(unreg(nullptr, &e), 0) << e.description;  // nothing registered: nothing to do
    ASSERT_FALSE(fs::exists(p.DropIns()));
    ASSERT_EQ(reg(nullptr, nullptr, &e), 0) << e.description;
    // The file is named after the ProgID in lower case, while the entry inside keeps its capitals.
    const fs::path file = p.DropIns() / "velmorif2.interface.conf";
    EXPECT_EQ(ReadAll(file), std::string("VelmorIF2.Interface ") + kCurrentClsid + " " +
                                 (p.Root() / VELMOR_TEST_LIBDIR / "libVelmorIF2.so.1").string() +
                                 "\n");
    EXPECT_EQ(ReadAll(p.Packaged()), packaged);
    std::string text;
    EXPECT_EQ(p.Create("velmorif2.interface", &text), 0) << text;

    ASSERT_EQ(unreg(nullptr, &e), 0) << e.description;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(unreg(nullptr, &e), 0) << e.description;
    EXPECT_EQ(ReadAll(p.Packaged()), packaged);

    // VELMOR_CLASSES still names the one file to read and to write.
    const fs::path own = p.Root() / "own.conf";
    ::setenv("VELMOR_CLASSES", own.c_str(), 1);
    // Both libraries were loaded before the variable was set, so this passes only if it is read at
    // the time of the call.
    ASSERT_EQ(reg(nullptr, nullptr, &e), 0) << e.description;
    EXPECT_NE(ReadAll(own).find("VelmorIF2.Interface"), std::string::npos);
    EXPECT_FALSE(fs::exists(file));
    ::unsetenv("VELMOR_CLASSES");
}

}  // namespace
