// The on-media label of a disk volume as the restore utility reads it: "MEDIA_LABEL" of any
// length and content through the label read at 64 KB, then the domain id and password check
// on whatever it kept. No media-password library lies in the fuzz home, so a password never
// reaches one.
#include <filesystem>
#include <string>
#include <vector>

#include "DR/CDRRestoreUtil.h"
#include "DR/DRDatabase.h"
#include "fuzz/FuzzSupport.h"
#include "platform/label/ZQOnMediaLabelLayout.h"

namespace {

std::string Volume() { return zqfuzz::PrivateHome() + "/V_1"; }

CDRDatabase* Catalog() {
    static CDRDatabase* db = [] {
        std::string const dir = zqfuzz::PrivateHome() + "/db";
        std::filesystem::create_directories(dir);
        std::filesystem::create_directories(Volume());
        auto* d = new CDRDatabase;
        if (!d->Init() || !d->CreateDb(dir + "/catalog")) std::abort();
        zqlabel::Label l;
        l.Set(zqlabel::Field::Magic, zqlabel::kMagic);
        l.Set(zqlabel::Field::MMSArdmeshId, "3");
        l.Set(zqlabel::Field::MediaID, "M-1");
        l.Set(zqlabel::Field::MediaGroupID, "41");
        l.Set(zqlabel::Field::DRPassword, "x");
        std::vector<char> seed(l.Bytes(), l.Bytes() + zqlabel::kLabelBytes);
        seed.resize(32768, '\0');
        zqfuzz::WriteSeed("label", seed);
        return d;
    }();
    return db;
}

}  // namespace

// Before libFuzzer reads the corpus, so that the seed is in it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Catalog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope scope;
    CDRDatabase* db = Catalog();
    zqfuzz::WriteWhole(Volume() + "/" + zqlabel::kDiskLabelFile, data, size);
    std::string const path = Volume();
    CDRRestoreUtil util(db, const_cast<char*>(path.c_str()), kDrDiskMediaType);
    util.SetCatalogDbPath(zqfuzz::PrivateHome() + "/db");
    if (util.readOML()) util.verifyMediaPassword();
    return 0;
}
