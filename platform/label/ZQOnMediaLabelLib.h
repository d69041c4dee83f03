#pragma once
// On-media label library: the label object and its tape and disk readers and writers. A
// tape's label is the first record of tape file 0; a disk volume's is the file
// "MEDIA_LABEL" in its folder.
#include <cstdint>
#include <string>
#include <utility>

class ZQOnMediaLabelLib {
public:
    virtual ~ZQOnMediaLabelLib() = default;

    // Block size in bytes that the label records as used on the volume.
    int32_t GetVolumeBlockSizeUsed() const { return m_iVolumeBlockSizeUsed; }

    // Opens the medium for label work at the block size (bytes); the two -1 arguments
    // select nothing here. 0 when open.
    virtual int OpenMedia(int blockBytes, std::string const& path, int, int);
    // Reads the label block into buffer (blockBytes long; the library may replace the
    // pointer). 0 on success; a label longer than the buffer fails.
    virtual int ReadOML(char*& buffer, int blockBytes, int);
    // Writes the label block: the label padded with NULs to blockBytes. 0 on success.
    virtual int WriteOML(char const* label, int length, int blockBytes);
    // Why the last call that failed did, as the medium says it; empty when it said nothing.
    std::string const& FailureText() const { return m_sFailure; }

protected:
    ZQOnMediaLabelLib() = default;
    void SetVolumeBlockSizeUsed(int32_t bytes) { m_iVolumeBlockSizeUsed = bytes; }
    void SetFailureText(std::string text) { m_sFailure = std::move(text); }

private:
    int32_t m_iVolumeBlockSizeUsed = 0;
    std::string m_sFailure;
};

// The label of a tape in a directly attached drive. ok tells whether the object can be
// used; the NDMP form never can here (no NDMP server).
class ZqTapeOMLLib : public ZQOnMediaLabelLib {
public:
    ZqTapeOMLLib(int mediaType, std::string const& accessPath, int, bool reserve, void*, bool& ok);
    ZqTapeOMLLib(int mediaType, std::string const& accessPath, int, bool reserve, std::string const& ndmpHost,
                 std::string const& second, std::string const& third, void*, bool& ok);
    ~ZqTapeOMLLib() override;

    int OpenMedia(int blockBytes, std::string const& path, int, int) override;
    int ReadOML(char*& buffer, int blockBytes, int) override;
    int WriteOML(char const* label, int length, int blockBytes) override;

private:
    struct Impl;
    Impl* m_pImpl = nullptr;
};

// The label of a disk volume: "MEDIA_LABEL" in the volume folder.
class ZqMagneticOMLLib : public ZQOnMediaLabelLib {
public:
    ZqMagneticOMLLib();
    ~ZqMagneticOMLLib() override;

    int OpenMedia(int blockBytes, std::string const& path, int, int) override;
    int ReadOML(char*& buffer, int blockBytes, int) override;
    int WriteOML(char const* label, int length, int blockBytes) override;

private:
    std::string m_sPath;
    int m_nBlockBytes = 0;
};

namespace zqcontrol::label {
// Knob (zqcontrol::Knobs), non-zero: the tape label object is made with ok false.
inline constexpr char kTapeNotOk[] = "label.tapeNotOk";
// Knob: OpenMedia fails at this block size in bytes (a block-size probe meets a size the
// medium refuses).
inline constexpr char kFailAtBlockBytes[] = "label.failAtBlockBytes";
}  // namespace zqcontrol::label
