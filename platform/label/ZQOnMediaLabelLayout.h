#pragma once
// The on-media label: the first 1,551 bytes of a tape's first record or of a disk volume's
// "MEDIA_LABEL" file, a row of NUL-terminated text fields at fixed offsets. The writer, the
// readers and the restore utility take the layout from here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zqlabel {

inline constexpr size_t kLabelBytes = 1551;
inline constexpr char kMagic[] = "ZQMEDIALABEL";
inline constexpr char kDiskLabelFile[] = "MEDIA_LABEL";

enum class Field : uint8_t {
    Magic,
    LabelVersion,
    MMSArdmeshId,
    LabelType,
    Vendor,
    MediaCreationTime,
    Application,
    MediaName,
    MediaID,
    LabelGUID,
    BarCode,
    SideName,
    FriendlyName,
    CheckSum,
    StoragePolicyId,
    LastMediaID,
    LastMediaBarCode,
    LastMediaSideName,
    MediaGroupID,
    CopyID,
    DRUserName,
    DRPassword,
};

struct FieldPlace {
    Field field;
    char const* name;
    uint16_t offset;
    uint16_t width;  // holds at most width - 1 characters and a NUL
};

inline constexpr std::array<FieldPlace, 22> kFields{{
    {Field::Magic, "magic", 0, 13},
    {Field::LabelVersion, "LabelVersion", 13, 256},
    {Field::MMSArdmeshId, "MMSArdmeshId", 269, 32},
    {Field::LabelType, "LabelType", 301, 22},
    {Field::Vendor, "Vendor", 323, 18},
    {Field::MediaCreationTime, "MediaCreationTime", 341, 40},
    {Field::Application, "Application", 381, 7},
    {Field::MediaName, "MediaName", 388, 256},
    {Field::MediaID, "MediaID", 644, 32},
    {Field::LabelGUID, "LabelGUID", 676, 39},
    {Field::BarCode, "BarCode", 715, 16},
    {Field::SideName, "SideName", 731, 16},
    {Field::FriendlyName, "FriendlyName", 747, 128},
    {Field::CheckSum, "CheckSum", 875, 4},
    {Field::StoragePolicyId, "StoragePolicyId", 879, 32},
    {Field::LastMediaID, "LastMediaID", 911, 32},
    {Field::LastMediaBarCode, "LastMediaBarCode", 943, 16},
    {Field::LastMediaSideName, "LastMediaSideName", 959, 16},
    {Field::MediaGroupID, "MediaGroupID", 975, 32},
    {Field::CopyID, "CopyID", 1007, 32},
    {Field::DRUserName, "DRUserName", 1039, 256},
    {Field::DRPassword, "DRPassword", 1295, 256},
}};

constexpr FieldPlace const& Place(Field f) { return kFields[static_cast<size_t>(f)]; }

// The fields follow each other without gaps and fill the label exactly.
constexpr bool LayoutIsContiguous() {
    size_t at = 0;
    for (size_t i = 0; i < kFields.size(); ++i) {
        if (static_cast<size_t>(kFields[i].field) != i || kFields[i].offset != at) return false;
        at += kFields[i].width;
    }
    return at == kLabelBytes;
}
static_assert(LayoutIsContiguous());
static_assert(sizeof kMagic == 13);

enum class Fault : uint8_t;
class Label;
Fault Parse(char const* block, size_t length, Label& label);

// A label being filled: every byte not set is NUL.
class Label {
public:
    Label() { m_bytes.fill('\0'); }
    // False (nothing changed) when the text does not fit the field with its NUL.
    bool Set(Field f, std::string_view text);
    std::string Get(Field f) const;
    char const* Bytes() const { return m_bytes.data(); }

private:
    friend Fault Parse(char const* block, size_t length, Label& label);
    std::array<char, kLabelBytes> m_bytes;
};

// Why a block is not a label.
enum class Fault : uint8_t {
    None,
    Short,         // fewer than kLabelBytes bytes
    Empty,         // first byte NUL: the medium carries no label
    BadMagic,      // not a label of this system
    Unterminated,  // a field runs to its end without a NUL
};

char const* FaultText(Fault fault);

// Checks a label block (at least its first kLabelBytes bytes); on None, label holds a copy.
Fault Parse(char const* block, size_t length, Label& label);

}  // namespace zqlabel
