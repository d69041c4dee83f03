/*
 * Reads archive files back to disk and lists the ones that exist. A restore looks up the archive
 * file, opens its key and the target folder, then streams records into one FileWriter, which puts
 * files in place only after the whole stream was read. The listing asks the archive manager for
 * its files and then for the encryption type of each. Two text helpers stand apart: one escapes
 * control bytes, the other vets relative paths.
 */
#include "tools/dmhost/DmHostSession.h"

#include "tools/dmhost/DmHostReadBack.h"
#include "tools/dmhost/DmHostVolumes.h"

namespace fs = std::filesystem;

namespace dmhost {

std::string Printable(std::string const& text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, so bytes from 0x80 up, as in UTF-8, pass unchanged instead of comparing as
    // negative and being escaped.
    for (unsigned char const c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            // Exactly fits four characters and the terminator: byte 0x1b becomes \x1b.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Returns the path unchanged, or an empty string as the refusal, so callers must test for empty.
std::string SafeRelativePath(std::string const& text) {
    if (text.empty() || text.size() > kMaxPathText || text.front() == '/') return {};
    std::string out;
    size_t at = 0;
    // The <= gives a trailing slash one more pass: for "a/", at becomes 2, the part is empty and
    // the path is refused. "a/b" ends with at = 4.
    while (at <= text.size()) {
        size_t const slash = std::min(text.find('/', at), text.size());
        std::string const part = text.substr(at, slash - at);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return {};
        if (!out.empty()) out += '/';
        out += part;
        at = slash + 1;
    }
    return out;
}

int Restore(int afId, std::string const& to, StreamSummary& summary, HostError& error, Progress const& progress,
            Notice const& notice, std::string const& passPhraseFile) {
    summary = {};
    if (to.empty()) return Fail(error, kBadArgument, "No restore folder given");
    fs::path const root = Absolute(to);
    std::string const phrases = Absolute(passPhraseFile);
    if (NeedPlatformHome(error) != 0) return -1;
    InPlatformHome home;
    ArchiveFileListing known;
    if (LookUp(afId, known, error) != 0) return -1;
    // Nothing is written before the key is open.
    std::unique_ptr<ZqcBlockCipher> cipher;
    if (OpenArchiveFileKey(afId, phrases, cipher, error, notice) != 0) return -1;
    // The folder named by --to may be reached through links, as the user chose; nothing below it is.
    FolderIds volumes;
    if (HomeVolumeFolders(volumes, error) != 0) return -1;
    std::unique_ptr<FileWriter> writer;
    if (OpenRestoreFolder(root, writer, error, std::move(volumes)) != 0) return -1;
    FileWriter& out = *writer;
    Clock clock;
    int r = ReadArchiveFile(known, cipher.get(), summary, error, notice,
                            [&](uint32_t type, char const* data, size_t size) {
        if (type == PL_FS_HDR) {
            ++summary.files;
            return out.Start(ReadFileHeader(data, size), error);
        }
        // Other record types are skipped without failing the restore; only data payload counts
        // towards the bytes.
        if (type != PL_DATA) return 0;
        summary.bytes += size;
        clock.Tick(progress, summary.bytes);
        return out.Append(data, size, error);
    });
    // PutInPlace runs only if both the read and Finish succeeded; any failure, its own included,
    // ends in KeepWhole.
    if (r == 0 && (r = out.Finish(error)) == 0) r = out.PutInPlace(error);
    if (r != 0) {
        out.KeepWhole(error);
        if (StopSignal() != 0) error.text += " (whole files are in place)";
    }
    summary.seconds = clock.Seconds();
    return r;
}

// On failure, out may be filled already, with later entries' encrypted flags not yet set.
int List(std::vector<ArchiveFileListing>& out, HostError& error, std::map<int64_t, std::string>* barcodes) {
    if (NeedPlatformHome(error) != 0) return -1;
    InPlatformHome home;
    if (CYjError e = ArchiveManagerDS().listAfiles(out); e.IsError()) return FailFrom(error, e, "Listing archive files");
    for (auto& l : out) {
        GetAfileInfoArgs_t args;
        args.ullArg[0] = static_cast<uint64_t>(l.afId);
        args.ullArg[3] = static_cast<uint64_t>(l.copyId);
        GetAfileInfoRet_t info;
        if (CYjError e = ArchiveManagerDS().getAfileInfo(args, info); e.IsError())
            return FailFrom(error, e, "Looking up the keys of an archive file");
        l.encrypted = info.ullEncryptionType != 0;
    }
    if (!barcodes) return 0;
    // Volumes that are unknown or lack a barcode get no entry, so callers must expect missing ids.
    for (auto const& l : out)
        for (int64_t id : l.volumes)
            if (auto v = ZQMMGroups::Volume(static_cast<int32_t>(id)); v && !v->barcode.empty())
                (*barcodes)[id] = v->barcode;
    return 0;
}

}  // namespace dmhost
