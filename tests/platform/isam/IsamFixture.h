#pragma once
// A small table of the ISAM engine for its tests: a numeric id (unique), a numeric group
// (duplicates), a name (duplicates) and the group with the name (duplicates, for sets).
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/isam/ZqIsam.h"
#include "tests/support/ZqTestEnv.h"

namespace isamtest {

struct Rec {
    uint32_t id;
    uint32_t group;
    char name[24];
};
static_assert(sizeof(Rec) == 32);

inline Rec MakeRec(uint32_t id, uint32_t group, char const* name) {
    Rec r{};
    r.id = id;
    r.group = group;
    std::strncpy(r.name, name, sizeof r.name - 1);
    return r;
}

inline bool operator==(Rec const& a, Rec const& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Index k of the table is its data file number plus k.
enum Key : int16_t { kById = 1, kByGroup = 2, kByName = 3, kByGroupName = 4 };

struct Definition {
    ISEG segs[4] = {{0, 4, IsamSegHostWords(1)},
                    {4, 4, IsamSegHostWords(1)},
                    {8, 24, kIsamSegBytes},
                    {4, 28, IsamSegHostWords(1)}};
    IIDX idx[4] = {{4, 0, 0, 0, 0, 1, &segs[0]},
                   {8, 0, 1, 0, 0, 1, &segs[1]},
                   {28, 0, 1, 0, 0, 1, &segs[2]},
                   {32, 0, 1, 0, 0, 1, &segs[3]}};
    std::string base;
    IFIL file{nullptr, -1, sizeof(Rec), 4096, 1, 4, 4096, 1, idx};
    explicit Definition(std::string b) : base(std::move(b)) { file.fileName = base.c_str(); }
    Definition(Definition const&) = delete;
    int16_t No(int16_t key = 0) const { return static_cast<int16_t>(file.dataFileNo + key); }
};

inline char kDat[] = ".dat";
inline char kIdx[] = ".idx";

inline int16_t Start() { return INTISAMX(9, 7, 32, 5, 0, nullptr, nullptr, nullptr); }
inline int16_t Create(Definition& d) { return CREIFILX(&d.file, kDat, kIdx, 0, nullptr, nullptr); }
inline int16_t Open(Definition& d) { return OPNIFILX(&d.file, kDat, kIdx, nullptr); }

// Every record in the order of an index (FRSREC, NXTREC), or the code that was not 101.
inline std::vector<Rec> InOrder(Definition const& d, int16_t key, int16_t* code = nullptr) {
    std::vector<Rec> out;
    Rec r{};
    int16_t rc = FRSREC(d.No(key), &r);
    while (rc == 0) {
        out.push_back(r);
        rc = NXTREC(d.No(key), &r);
    }
    if (code) *code = rc == kIsamNotFound ? 0 : rc;
    return out;
}

class IsamEnv : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        CLISAM();
    }
    void TearDown() override {
        CLISAM();
        ZqTestEnv::TearDown();
    }
};

}  // namespace isamtest
