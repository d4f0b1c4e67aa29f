// Level-of-detail code of the stand-in game: runs each of the seven distance routines of code/lod.S on
// its own record and reports what the game code after the hook point saw.
#include "game.hpp"

#include <windows.h>

#include <cstddef>
#include <cstring>

namespace
{
struct BackgroundRecord
{
    float quality;      // xmm1, the factor the game multiplies by
    float distance;     // xmm0, what it scales
    float qualityAfter; // xmm1 after the matched code
    float scaled;       // stored by the matched code
};

struct TerrainRecord
{
    float gameQuality;            // what the load at +0 would put in xmm0
    std::uint32_t gameDistance;   // what the load at +9 would put in eax
    std::uint32_t storedDistance; // stored from eax at +16
    float storedQuality;          // stored from xmm0
    float storedOne;              // the constant 1.0 stored beside them
    std::uint32_t pad;
    std::uint64_t rax; // the whole of rax after the stores
};
static_assert(offsetof(TerrainRecord, rax) == 0x18);

struct CharacterRecord
{
    float distance; // xmm8
    std::int32_t state;
    const void* object;
    std::uint32_t flags;
    float distanceAfter; // xmm8 after the matched code
};
static_assert(offsetof(CharacterRecord, flags) == 0x10 && offsetof(CharacterRecord, distanceAfter) == 0x14);

struct ModelRecord
{
    float distance; // what the movaps puts in xmm6 (far) or xmm8 (near)
    float seen;     // far: stored right after the hook point; near: what the called routine saw
    float after;    // the register after the matched code
};

struct PartsRecord
{
    std::uint8_t other[0x1750];
    float distance;
    std::uint8_t flag;
    std::uint8_t rest[3];
};
static_assert(offsetof(PartsRecord, distance) == 0x1750 && offsetof(PartsRecord, flag) == 0x1754);
static_assert(sizeof(PartsRecord) == 0x1758);

struct HLODRecord
{
    std::uint8_t other[0x78];
    float hlodDistance;
    float objectDistance;
    std::uint8_t beyond; // set when the object lies beyond the HLOD distance
    std::uint8_t pad[3];
    std::uint32_t switches; // calls of the routine that switches to the HLOD model
};
static_assert(offsetof(HLODRecord, hlodDistance) == 0x78 && offsetof(HLODRecord, switches) == 0x84);
} // namespace

extern "C"
{
    void lod_background_mesh(BackgroundRecord* record);
    void lod_terrain(TerrainRecord* record);
    void lod_character(CharacterRecord* record);
    void lod_model_far(ModelRecord* record);
    void lod_model_near(ModelRecord* record);
    float lod_parts_distance(PartsRecord* record);
    void lod_hlod(HLODRecord* record);

    extern const std::uint8_t lod_background_mesh_code[];
    extern const std::uint8_t lod_terrain_code[];
    extern const std::uint8_t lod_character_code[];
    extern const std::uint8_t lod_model_far_code[];
    extern const std::uint8_t lod_model_near_code[];
    extern const std::uint8_t lod_parts_code[];
    extern const std::uint8_t lod_hlod_code[];
}

namespace
{
std::uint32_t Bits(float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

float FromBits(std::uint32_t bits)
{
    float value = 0;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Nine significant digits: every float reads back to itself.
void ReportFloat(const char* key, float value)
{
    Report(key, "%.9g", static_cast<double>(value));
}

// The fixed byte flipped by --break: the first one of each pattern (the near pattern starts with a wildcard).
GamePattern backgroundPattern("lod-bg", lod_background_mesh_code, 0);
GamePattern terrainPattern("lod-terrain", lod_terrain_code, 0);
GamePattern characterPattern("lod-char", lod_character_code, 0);
GamePattern farPattern("lod-far", lod_model_far_code, 0);
GamePattern nearPattern("lod-near", lod_model_near_code, 1);
GamePattern partsPattern("lod-parts", lod_parts_code, 0);
GamePattern hlodPattern("lod-hlod", lod_hlod_code, 0);

// Offsets of the matched code from the module base, as the plugin's address lines give them.
GameCommand code("lod-code", 0,
                 [](const GameArgs&)
                 {
                     const auto base = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
                     const auto offset = [base](const std::uint8_t* code) {
                         return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(code) -
                                                                base);
                     };
                     Report("lod-code bg", "%llx", offset(lod_background_mesh_code));
                     Report("lod-code terrain", "%llx", offset(lod_terrain_code));
                     Report("lod-code char", "%llx", offset(lod_character_code));
                     Report("lod-code far", "%llx", offset(lod_model_far_code));
                     Report("lod-code near", "%llx", offset(lod_model_near_code));
                     Report("lod-code parts", "%llx", offset(lod_parts_code));
                     Report("lod-code hlod", "%llx", offset(lod_hlod_code));
                 });

// lod-bg <xmm1>: the game's quality factor; it scales a distance of 100.
GameCommand background("lod-bg", 1,
                       [](const GameArgs& a)
                       {
                           BackgroundRecord record{ArgFloat(a[0]), 100.0f, 0.0f, 0.0f};
                           lod_background_mesh(&record);
                           ReportFloat("lod-bg xmm1", record.qualityAfter);
                           ReportFloat("lod-bg scaled", record.scaled);
                       });

// The game's own quality 0.25 and distance 1234 are what the stores show if the two loads run.
GameCommand terrain("lod-terrain", 0,
                    [](const GameArgs&)
                    {
                        TerrainRecord record{0.25f, Bits(1234.0f), 0, 0.0f, 0.0f, 0, 0};
                        lod_terrain(&record);
                        ReportFloat("lod-terrain xmm0", record.storedQuality);
                        ReportFloat("lod-terrain distance", FromBits(record.storedDistance));
                        Report("lod-terrain rax", "0x%016llx", static_cast<unsigned long long>(record.rax));
                        ReportFloat("lod-terrain one", record.storedOne);
                    });

// lod-char <xmm8>: the distance the game had in xmm8; the visibility test passes through to the end.
GameCommand character("lod-char", 1,
                      [](const GameArgs& a)
                      {
                          static const int object = 0;
                          CharacterRecord record{ArgFloat(a[0]), 0, &object, 0x100, 0.0f};
                          lod_character(&record);
                          ReportFloat("lod-char xmm8", record.distanceAfter);
                      });

GameCommand modelFar("lod-far", 1,
                     [](const GameArgs& a)
                     {
                         ModelRecord record{ArgFloat(a[0]), 0.0f, 0.0f};
                         lod_model_far(&record);
                         ReportFloat("lod-far stored", record.seen);
                         ReportFloat("lod-far xmm6", record.after);
                     });

GameCommand modelNear("lod-near", 1,
                      [](const GameArgs& a)
                      {
                          ModelRecord record{ArgFloat(a[0]), 0.0f, 0.0f};
                          lod_model_near(&record);
                          ReportFloat("lod-near seen", record.seen);
                          ReportFloat("lod-near xmm8", record.after);
                      });

// A record whose flag is clear and distance 777: the getter returns its default 1500 unless told otherwise.
GameCommand parts("lod-parts", 0,
                  [](const GameArgs&)
                  {
                      static PartsRecord record;
                      std::memset(&record, 0, sizeof(record));
                      record.distance = 777.0f;
                      const float returned = lod_parts_distance(&record);
                      Report("lod-parts flag", "%u", static_cast<unsigned>(record.flag));
                      ReportFloat("lod-parts distance", record.distance);
                      ReportFloat("lod-parts returned", returned);
                  });

// lod-hlod <distance> <passes>: one record, an object 15000 away, the routine run <passes> times on it.
GameCommand hlod("lod-hlod", 2,
                 [](const GameArgs& a)
                 {
                     HLODRecord record{};
                     record.hlodDistance = ArgFloat(a[0]);
                     record.objectDistance = 15000.0f;
                     for (std::int64_t pass = 0; pass < ArgInt(a[1]); ++pass)
                     {
                         lod_hlod(&record);
                         ReportFloat("lod-hlod distance", record.hlodDistance);
                         Report("lod-hlod beyond", "%s", record.beyond ? "yes" : "no");
                     }
                     Report("lod-hlod switches", "%u", record.switches);
                 });
} // namespace
