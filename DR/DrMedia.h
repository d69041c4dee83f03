#pragma once
// Direct access to a volume for the outside disaster-recovery tool, without a data mover:
// a tape drive by blocks and file marks, or the plain files of a disk volume. Every
// operation answers success as a bool and keeps the reason of a failure in the medium's
// error code and text.
#include <cstdint>
#include <string>

class ZQScsiTapeDrive;

class Media {
public:
    Media() = default;
    Media(Media const&) = delete;
    Media& operator=(Media const&) = delete;

    // The slot order below is the interface.
    virtual bool create(std::string path, int mediaType) = 0;
    virtual void close() = 0;
    virtual bool read(char* buffer, int length, unsigned long* done) = 0;
    virtual bool write(char const* buffer, int length, unsigned long* done) = 0;

    std::string m_sErrorText;
    int32_t m_nErrorCode = 0;

protected:
    // Not virtual: objects are destroyed through their own class.
    ~Media() = default;
};

// A tape drive reached through a drive object. Every read and write moves one block of the
// block size, which is set before the first transfer; the operations other than create,
// close and setTapeParameters need the drive a successful create obtained.
class Tape : public Media {
public:
    Tape();
    // Releases a drive still held.
    ~Tape();

    // Obtains a valid drive object for the device, or keeps the valid one held.
    bool create(std::string device, int mediaType) override;
    void close() override;
    // Load, then rewind.
    bool prepareTape();
    bool rewindTape();
    bool unloadTape();
    // Forward over count marks when count is 1 or more, else backward over -count.
    bool seekToFileMarker(int count);
    // The length of every transfer; the drive is given it before the next transfer.
    bool setTapeParameters(int blockSize);
    // One block of the block size; length must hold it and done receives the count.
    bool read(char* buffer, int length, unsigned long* done) override;
    bool write(char const* buffer, int length, unsigned long* done) override;
    bool writeFileMark();
    bool setDriveHarwareCompression(bool on);

    ZQScsiTapeDrive* m_pDrive = nullptr;
    int32_t m_nLastResult = 0;
    int64_t m_nMarkType = 0;
    int64_t m_nMarkSize = 32768;
    int32_t m_nBlockSize = 0;  // 0: not set yet
    // Set by the owning tool before create: the drive is reached through NDMP with these.
    bool m_bNDMP = false;
    std::string m_sNdmpServer;
    std::string m_sNdmpUser;
    std::string m_sNdmpPassword;

private:
    // Stores the drive call's result; false with the drive's error when it failed.
    bool Result(int result);
    // A buffer that cannot take one block, or no count to report into.
    bool BadBuffer(int length, unsigned long const* done);
    // Gives the drive the block size unless it has it from us already.
    bool DriveAtBlockSize();

    // Whether the held drive was given the block size since it was obtained or last set.
    bool m_bBlockSizeOnDrive = false;
};

// Plain files of a disk volume; one file open at a time.
class Magnetic : public Media {
public:
    // The buffer createDirectory cuts a path in; longer paths are refused.
    static constexpr size_t kPathBytes = 2048;

    Magnetic() = default;
    // Closes a file still open.
    ~Magnetic();

    // Creates the directory and its missing parents.
    bool createDirectory(char const* path);
    // Creates or truncates the file for writing; mediaType plays no part.
    bool create(std::string path, int mediaType) override;
    // Opens an existing file for reading.
    bool open(std::string path);
    void close() override;
    // Up to length bytes; 0 read means end of file.
    bool read(char* buffer, int length, unsigned long* done) override;
    bool write(char const* buffer, int length, unsigned long* done) override;

    int32_t m_nDescriptor = -1;

private:
    // False with the system error number and its text.
    bool SystemError(int err);
};

// Exported SCSI logging hook; the lines are not kept.
void ZQScsiLogger(int level, std::string const& text);
// Marks, once per process, that the SCSI logging hook is set.
void SetZQScsiLogger();
