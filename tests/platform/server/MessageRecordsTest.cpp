// Archive-manager and media-manager message records: constructor defaults in every byte, texts and lists.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/server/ArchiveManagerMsgs.h"
#include "platform/server/MediaManagerMsgs.h"
#include "tests/support/FreshBytes.h"

namespace {

// One row of the layout table: how to build a record, how large it must be and which bytes differ
// from zero.
struct ByteDefaults {
    char const* name;
    // FreshBytes is a template, so each record type has its own function; std::function lets them
    // share one table and one loop.
    std::function<std::vector<unsigned char>()> build;
    size_t size;
    std::map<size_t, unsigned char> nonZero;  // offset -> byte; every other byte is 0
};

}  // namespace

// These records are checked as raw memory, so a changed field size, a moved default or an
// uncleared padding byte all show up. A new field that alters the size needs its row changed as
// well.
TEST(MessageRecordsTest, ConstructorsWriteTheStatedDefaultsIntoEveryByte) {
    ByteDefaults const cases[] = {
        {"SiloVolumeMsg_t", FreshBytes<SiloVolumeMsg_t>, 24, {}},
        {"SubStoreInfoMsg_t", FreshBytes<SubStoreInfoMsg_t>, 56, {}},
        {"CloseChunkArchFile110Msg_t", FreshBytes<CloseChunkArchFile110Msg_t>, 184, {}},
        {"CloseChunkArgsDS_t", FreshBytes<CloseChunkArgsDS_t>, 112, {}},
        {"GetNewChunkIdArgsDS_t", FreshBytes<GetNewChunkIdArgsDS_t>, 48, {{16, 2}}},
        {"MMChunkArchFileMsg_t", FreshBytes<MMChunkArchFileMsg_t>, 80, {}},
        {"MMVolumeSize", FreshBytes<MMVolumeSize>, 8, {}},
        {"MMSRequestHdr", FreshBytes<MMSRequestHdr>, 32, {}},
        {"MMSResponseHdr", FreshBytes<MMSResponseHdr>, 32, {}},
        {"MMIdxSIDBPropertiesReq", FreshBytes<MMIdxSIDBPropertiesReq>, 88, {}},
        {"MMIdxSIDBPropertiesResp", FreshBytes<MMIdxSIDBPropertiesResp>, 104, {}},
        {"REL100MMMediaInfoForDM", FreshBytes<REL100MMMediaInfoForDM>, 0x20c8, {}},
        {"MMDriveInfoForDM", FreshBytes<MMDriveInfoForDM>, 0x1e60, {}},
        {"MMLibInfoForDM", FreshBytes<MMLibInfoForDM>, 0x274, {}},
    };
    for (auto const& c : cases) {
        auto const bytes = c.build();
        // The size is checked first, so that the loop below runs over exactly the expected layout
        // and offsets mean what the table says.
        ASSERT_EQ(bytes.size(), c.size) << c.name;
        for (size_t i = 0; i < bytes.size(); ++i) {
            auto it = c.nonZero.find(i);
            // Offsets missing from the map must be zero. For GetNewChunkIdArgsDS_t the map holds
            // {16, 2}: byte 16 must be 2, and bytes 0 to 15 and 17 to 47 must be 0.
            unsigned char const want = it == c.nonZero.end() ? 0 : it->second;
            // The assertion ends the test at the first wrong byte and names the record and offset,
            // instead of reporting every byte after a shift.
            ASSERT_EQ(bytes[i], want) << c.name << " byte " << i;
        }
    }
}

// Records with strings and vectors hold pointers and library state, so their bytes cannot be
// compared with a fixed pattern; their fields are checked one by one.
TEST(MessageRecordsTest, RecordsWithTextsAndLists) {
    GetAfileInfoArgs_t args;
    for (auto v : args.ullArg) EXPECT_EQ(v, 0u);
    // The option is the one number in this record that starts at 1, so clearing the record to zero
    // would give a different default.
    EXPECT_EQ(args.ullOption, 1u);
    EXPECT_TRUE(args.sText.empty());

    GetAfileInfoRet_t ret;
    // The list holds addresses, so the record's own strings are examined and not copies of them.
    for (auto const* s : {&ret.sArchFileName, &ret.sNasObjectName, &ret.sDataEncKey, &ret.sRsaPriKey, &ret.sText5})
        EXPECT_TRUE(s->empty());
    for (auto v : {ret.ullKeyKind, ret.ullEncryptionType, ret.ullNeedPassPhrase}) EXPECT_EQ(v, 0u);

    GetArchFileListForJobArgsAM_t list;
    EXPECT_EQ(list.ullJobId, 0u);
    EXPECT_EQ(list.ullCopyId, 0u);
    EXPECT_TRUE(list.vecIds.empty());
    EXPECT_EQ(list.ullFlags, 0u);
    EXPECT_TRUE(GetArchFileListForJobRetAM_t().vecArchFileIds.empty());

    // The reply lives on the heap so that it can be destroyed below while its copy is still in
    // use.
    auto chunk = std::make_unique<GetChunkRetDS_t>();
    EXPECT_TRUE(chunk->sText.empty());
    EXPECT_TRUE(chunk->vecArchFiles.empty());
    EXPECT_EQ(chunk->MediaInfo.iNextVolFlag, 0);
    EXPECT_EQ(chunk->MediaInfo.szMediaAttributes[0], '\0');
    EXPECT_EQ(chunk->ullFlags, 0u);

    // A reply kept in a cache is a deep copy of its list.
    chunk->vecArchFiles.resize(2);
    // The second element is marked, so the copy has to carry over the contents of the list and not
    // just its length.
    chunk->vecArchFiles[1].ullArchFileId = 42;
    std::strcpy(chunk->MediaInfo.szMediaAttributes, ",MEDIAARDMESHID=5,");
    GetChunkRetDS_t const kept = *chunk;
    // Destroying the source before reading the copy exposes sharing: if the copy pointed into the
    // original list, the checks below would read freed memory.
    chunk.reset();
    ASSERT_EQ(kept.vecArchFiles.size(), 2u);
    EXPECT_EQ(kept.vecArchFiles[1].ullArchFileId, 42u);
    EXPECT_STREQ(kept.MediaInfo.szMediaAttributes, ",MEDIAARDMESHID=5,");
}
