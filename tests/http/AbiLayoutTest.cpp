// The binary layout that the agent's other modules are built against: the virtual table slots of
// IHttpInterface and CHttpWork, and the field order and types of the records.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "IHttpInterface.h"
#include "NivexInit.h"
#include "http/HttpWork.h"

namespace {

// Pins the binary layout that separately built modules rely on, so a reordering that still
// compiles fails here. Virtual functions are checked by turning member pointers into byte offsets
// in the virtual table and comparing these with a run of consecutive slots. Records are checked by
// measuring field addresses inside a live object, and field types, enum values and destructor
// kinds by static assertions at compile time. The last two tests cover what the request
// constructor stores and what it leaves at defaults. An intended layout change must be made in
// these lists and in the modules built against them together.
constexpr std::ptrdiff_t kSlot = static_cast<std::ptrdiff_t>(sizeof(void*));

// On the Itanium C++ ABI a pointer to a virtual member function holds 1 + the byte offset of
// its slot in the virtual table, followed by the this-adjustment.
template <class Pmf>
std::ptrdiff_t SlotOffset(Pmf pmf) {
  // Two words are what the decoding below reads; a compiler that represents member pointers in
  // another size is stopped here instead of giving meaningless offsets.
  static_assert(sizeof(Pmf) == 2 * sizeof(std::ptrdiff_t), "Itanium member pointer");
  std::ptrdiff_t words[2];
  // The language has no cast from a member function pointer to an integer, so its bytes are copied
  // out.
  std::memcpy(words, &pmf, sizeof(words));
  // The lowest bit tells the two kinds apart: a non-virtual function stores its even code address
  // here, a virtual one an odd value. The check is non-fatal, so the function still returns a
  // number and the caller's order check goes on.
  EXPECT_EQ(words[0] & 1, 1) << "not a virtual function";
  // A non-zero adjustment would mean that the offset counts in the table of a base placed further
  // into the object, and so can't be compared with the other slots.
  EXPECT_EQ(words[1], 0) << "this-adjustment";
  // With 8-byte pointers the third virtual function is stored as 1 + 16 = 17, which gives the
  // offset 16.
  return words[0] - 1;
}

using Slots = std::vector<std::pair<const char*, std::ptrdiff_t>>;

// Each entry must sit in the slot after the one before, starting at first.
void ExpectConsecutive(const Slots& slots, std::ptrdiff_t first) {
  // With 8-byte slots and first = 0 the entries must be at 0, 8, 16 and so on. The expectation
  // moves on by itself and doesn't resynchronise with the offset found, so one function inserted
  // in the middle makes every later entry fail; the first name reported marks the place.
  std::ptrdiff_t expected = first;
  for (const auto& slot : slots) {
    EXPECT_EQ(slot.second, expected) << slot.first;
    expected += kSlot;
  }
}

// Lists the interface's operations under fixed names, with the offsets they have in the table of
// C. For IHttpInterface the list order is itself the expected slot order; for CHttpWork the same
// list only serves as a lookup by name, since that class has an order of its own.
template <class C>
Slots OperationsInInterfaceOrder() {
  using RecordOp = bool (C::*)(HttpRequestInfo&);
  // Overloaded operations need the cast to choose one signature, and the "(record)" or "(url)"
  // suffix keeps their names distinct for the lookup. An entry without a cast stops compiling once
  // its function gets an overload, because the template argument can no longer be deduced.
  return {
      {"SetHttpsConf", SlotOffset(&C::SetHttpsConf)},
      {"CleanHttpCache", SlotOffset(&C::CleanHttpCache)},
      {"GetCachedGetDomain", SlotOffset(&C::GetCachedGetDomain)},
      {"GetCachedPostDomain", SlotOffset(&C::GetCachedPostDomain)},
      {"RemoveProtocol", SlotOffset(&C::RemoveProtocol)},
      {"SetCertPath", SlotOffset(&C::SetCertPath)},
      {"GetCertPath", SlotOffset(&C::GetCertPath)},
      {"DisableCheckDomaincfg", SlotOffset(&C::DisableCheckDomaincfg)},
      {"EnableCheckDomaincfg", SlotOffset(&C::EnableCheckDomaincfg)},
      {"GetFailCount", SlotOffset(&C::GetFailCount)},
      {"DownLoadBuffer(record)", SlotOffset(static_cast<RecordOp>(&C::DownLoadBuffer))},
      {"PostBuffer(record)", SlotOffset(static_cast<RecordOp>(&C::PostBuffer))},
      {"DownLoadFileWithErrCode(record)",
       SlotOffset(static_cast<RecordOp>(&C::DownLoadFileWithErrCode))},
      {"DownLoadRangeFile(record)", SlotOffset(static_cast<RecordOp>(&C::DownLoadRangeFile))},
      {"UploadFileByPost(record)", SlotOffset(static_cast<RecordOp>(&C::UploadFileByPost))},
      {"DownLoadNakedFile", SlotOffset(&C::DownLoadNakedFile)},
      {"DownLoadNakedBuffer", SlotOffset(&C::DownLoadNakedBuffer)},
      {"DownLoadBuffer(url)",
       SlotOffset(static_cast<bool (C::*)(const std::string&, std::string&, unsigned int, bool,
                                          bool, bool)>(&C::DownLoadBuffer))},
      {"DownLoadFile", SlotOffset(&C::DownLoadFile)},
      {"DownLoadFileWithErrCode(url)",
       SlotOffset(
           static_cast<bool (C::*)(const std::string&, const std::string&, int&, int&, int&,
                                   unsigned int, bool, bool, bool)>(&C::DownLoadFileWithErrCode))},
      {"DownLoadRangeFile(url)",
       SlotOffset(static_cast<bool (C::*)(const std::string&, const std::string&, unsigned int,
                                          bool, bool)>(&C::DownLoadRangeFile))},
      {"DownLoadFileWithHeader", SlotOffset(&C::DownLoadFileWithHeader)},
      {"PostBuffer(url)",
       SlotOffset(static_cast<bool (C::*)(const std::string&, const std::string&, std::string&,
                                          unsigned int, bool, bool)>(&C::PostBuffer))},
      {"PostBufferWithHeader", SlotOffset(&C::PostBufferWithHeader)},
      {"UploadFileByPost(url)",
       SlotOffset(static_cast<bool (C::*)(const std::string&, const std::string&,
                                          const std::vector<std::string>&, std::string&,
                                          unsigned int, bool, bool)>(&C::UploadFileByPost))},
      {"DownLoadFileWithMaxSpeed", SlotOffset(&C::DownLoadFileWithMaxSpeed)},
  };
}

// Callers holding an IHttpInterface pointer have these slot numbers compiled in, so an operation
// inserted or moved would make them call a different function.
TEST(AbiLayout, InterfaceSlotsFollowTheInterfaceOrder) {
#if !defined(__GXX_ABI_VERSION)
  // Returns from the test at once, but the code after it is still compiled, so the size assertion
  // in SlotOffset applies to such a build too.
  GTEST_SKIP() << "needs the Itanium C++ ABI";
#endif
  const Slots slots = OperationsInInterfaceOrder<IHttpInterface>();
  // Guards the list itself: an entry dropped by mistake is reported as a wrong count. With 8-byte
  // slots the 26 entries run from offset 0 to 200.
  ASSERT_EQ(slots.size(), 26u);
  // No virtual destructor: the first operation is the first slot.
  ExpectConsecutive(slots, 0);
}

// CHttpWork has a second order because the interface isn't its first base: the operations get new
// slots in the class's main table, in the order the class declares them. Code calling through a
// CHttpWork pointer uses these slots, code calling through the interface uses the ones tested
// above.
TEST(AbiLayout, HttpWorkSlotsFollowItsOwnOrder) {
#if !defined(__GXX_ABI_VERSION)
  GTEST_SKIP() << "needs the Itanium C++ ABI";
#endif
  using RecordOp = bool (CHttpWork::*)(HttpRequestInfo&);
  // These offsets are CHttpWork's while the sequence is the interface's, so they aren't
  // consecutive as they stand and are rearranged below.
  const Slots interfaceOrder = OperationsInInterfaceOrder<CHttpWork>();
  auto slotOf = [&](const char* name) {
    // Names are compared by content, since equal string literals needn't share an address.
    for (const auto& slot : interfaceOrder) {
      if (std::strcmp(slot.first, name) == 0) return slot;
    }
    ADD_FAILURE() << name;
    // No slot sits at -1, so a misspelt name also fails the order check. The pair type is written
    // out because both returns of the lambda must deduce the same type.
    return std::pair<const char*, std::ptrdiff_t>(name, -1);
  };
  // The class's own order: the destructor (its two entries), the settings with the cached
  // domains moved behind GetFailCount, the record operations with the resumable download that
  // only CHttpWork has, the naked transfers, the URL operations, and the speed-limited download.
  Slots own = {slotOf("SetHttpsConf"),
               slotOf("CleanHttpCache"),
               slotOf("RemoveProtocol"),
               slotOf("SetCertPath"),
               slotOf("GetCertPath"),
               slotOf("DisableCheckDomaincfg"),
               slotOf("EnableCheckDomaincfg"),
               slotOf("GetFailCount"),
               slotOf("GetCachedGetDomain"),
               slotOf("GetCachedPostDomain"),
               slotOf("DownLoadBuffer(record)"),
               slotOf("PostBuffer(record)"),
               slotOf("DownLoadFileWithErrCode(record)"),
               slotOf("DownLoadRangeFile(record)")};
  // Taken straight from the class, as the interface list has no entry for it. As the 15th
  // operation it belongs at 16 + 14 * 8 = 128 with 8-byte slots.
  own.push_back({"DownloadFileWithResumable",
                 SlotOffset(static_cast<RecordOp>(&CHttpWork::DownloadFileWithResumable))});
  for (const char* name :
       {"UploadFileByPost(record)", "DownLoadNakedFile", "DownLoadNakedBuffer",
        "DownLoadBuffer(url)", "DownLoadFile", "DownLoadFileWithErrCode(url)",
        "DownLoadRangeFile(url)", "DownLoadFileWithHeader", "PostBuffer(url)",
        "PostBufferWithHeader", "UploadFileByPost(url)", "DownLoadFileWithMaxSpeed"}) {
    own.push_back(slotOf(name));
  }
  // The 26 interface operations plus the resumable download; a name left out while rearranging
  // shows up here.
  ASSERT_EQ(own.size(), 27u);
  // The destructor takes two slots under this ABI, one for destroying and one for destroying and
  // freeing, so the operations start at 16 with 8-byte pointers.
  ExpectConsecutive(own, 2 * kSlot);
}

// Converting between CHttpWork and IHttpInterface pointers adds or subtracts a fixed distance that
// is compiled into the callers, so the order and size of the bases belong to the layout.
TEST(AbiLayout, InterfaceIsTheSecondBase) {
  vek::UninitNivexCommon();
  IHttpInterface* http = GetHttpInstance();
  ASSERT_NE(http, nullptr);
  // The object's own address is read from the singleton. Casting the interface pointer back would
  // apply the very offset that is to be measured.
  CHttpWork* work = CSingleton<CHttpWork>::m_pInstance;
  // The singleton base (its virtual table pointer only) comes first, the interface after it.
  EXPECT_EQ(reinterpret_cast<char*>(http) - reinterpret_cast<char*>(work), kSlot);
  EXPECT_EQ(static_cast<CSingleton<CHttpWork>*>(work), static_cast<void*>(work));
  RemoveHttpInstance();
}

// Byte offsets of fields, in the order given, must grow strictly.
using Fields = std::vector<std::pair<const char*, std::ptrdiff_t>>;
// Measures on a live object because offsetof is only conditionally supported for types that aren't
// standard layout. The field must lie inside the record passed with it.
template <class R>
std::ptrdiff_t OffsetIn(const R& record, const void* field) {
  return static_cast<const char*>(field) - reinterpret_cast<const char*>(&record);
}
// Compares neighbours only, so padding between fields is accepted and exact offsets aren't pinned.
// A list of one field, or none, passes.
void ExpectIncreasing(const Fields& fields) {
  for (size_t i = 1; i < fields.size(); ++i) {
    EXPECT_LT(fields[i - 1].second, fields[i].second)
        << fields[i - 1].first << " before " << fields[i].first;
  }
}

// Yields a braced name and offset pair for a Fields list. The record is evaluated twice, so it
// should be a plain variable.
#define NIVEX_FIELD(record, name) \
  { #name, OffsetIn(record, &(record).name) }

TEST(AbiLayout, RecordFieldsInOrder) {
  // The argument values don't matter here, only the addresses of the fields.
  HttpRequestInfo request("", 0, true, true, true, "");
  const Fields requestFields = {
      NIVEX_FIELD(request, nConnectTimeout),
      NIVEX_FIELD(request, nTimeout),
      NIVEX_FIELD(request, nEngineParam1),
      NIVEX_FIELD(request, nPort),
      NIVEX_FIELD(request, nEngineParam2),
      NIVEX_FIELD(request, strUrl),
      NIVEX_FIELD(request, strCertPath),
      NIVEX_FIELD(request, strProxy),
      NIVEX_FIELD(request, strPostData),
      NIVEX_FIELD(request, strFilePath),
      NIVEX_FIELD(request, vecHeaders),
      NIVEX_FIELD(request, strResponse),
      NIVEX_FIELD(request, nHttpCode),
      NIVEX_FIELD(request, nCurlCode),
      NIVEX_FIELD(request, nErrorCode),
      NIVEX_FIELD(request, nEngineParam3),
      NIVEX_FIELD(request, bCheckMd5),
      NIVEX_FIELD(request, bUseSrvDomain),
      NIVEX_FIELD(request, bUseCert),
      NIVEX_FIELD(request, bLimitCpu),
      NIVEX_FIELD(request, bUseProxy),
      NIVEX_FIELD(request, bUseCacheProxy),
      NIVEX_FIELD(request, nRequestRoute),
      NIVEX_FIELD(request, strMd5),
      NIVEX_FIELD(request, nFileErrorCode),
      NIVEX_FIELD(request, pStageInfo),
      NIVEX_FIELD(request, httpRequestCallback),
      NIVEX_FIELD(request, bMd5Verified),
      NIVEX_FIELD(request, bUuidHeaderAdded),
      NIVEX_FIELD(request, strCallerUrl),
  };
  ExpectIncreasing(requestFields);
  // The engine record is the base at the start; nothing comes before its first field.
  EXPECT_EQ(static_cast<void*>(static_cast<vek::HttpUtilInfo*>(&request)),
            static_cast<void*>(&request));
  // A virtual function added to the engine record would put a table pointer in front and move this
  // field off 0.
  EXPECT_EQ(requestFields.front().second, 0);

  // The engine record alone has the same layout as the base part of a request.
  vek::HttpUtilInfo engine;
  // Must repeat the first 16 entries of requestFields in the same order, because the loop below
  // pairs the two lists by index.
  const Fields engineFields = {
      NIVEX_FIELD(engine, nConnectTimeout), NIVEX_FIELD(engine, nTimeout),
      NIVEX_FIELD(engine, nEngineParam1),   NIVEX_FIELD(engine, nPort),
      NIVEX_FIELD(engine, nEngineParam2),   NIVEX_FIELD(engine, strUrl),
      NIVEX_FIELD(engine, strCertPath),     NIVEX_FIELD(engine, strProxy),
      NIVEX_FIELD(engine, strPostData),     NIVEX_FIELD(engine, strFilePath),
      NIVEX_FIELD(engine, vecHeaders),      NIVEX_FIELD(engine, strResponse),
      NIVEX_FIELD(engine, nHttpCode),       NIVEX_FIELD(engine, nCurlCode),
      NIVEX_FIELD(engine, nErrorCode),      NIVEX_FIELD(engine, nEngineParam3),
  };
  ExpectIncreasing(engineFields);
  for (size_t i = 0; i < engineFields.size(); ++i) {
    EXPECT_EQ(engineFields[i].second, requestFields[i].second) << engineFields[i].first;
  }

  HttpRequestStageInfo stage;
  // The stage record is separate from the request, which only points to it, so its order is
  // checked on its own.
  ExpectIncreasing({NIVEX_FIELD(stage, eStage), NIVEX_FIELD(stage, pContext),
                    NIVEX_FIELD(stage, pfnStageCallback)});
}

// The field types are as much a part of the layout as their order.
template <class A, class B>
constexpr bool kSame = std::is_same_v<A, B>;
// A changed type can keep the field order and pass the tests above, so the types are fixed here.
// For nEngineParam2 only the width of 8 bytes is required, not the signedness.
static_assert(kSame<decltype(vek::HttpUtilInfo::nConnectTimeout), uint32_t> &&
              kSame<decltype(vek::HttpUtilInfo::nTimeout), uint32_t> &&
              kSame<decltype(vek::HttpUtilInfo::nEngineParam1), int32_t> &&
              kSame<decltype(vek::HttpUtilInfo::nPort), int32_t> &&
              sizeof(vek::HttpUtilInfo::nEngineParam2) == 8 &&
              kSame<decltype(vek::HttpUtilInfo::vecHeaders), std::vector<std::string>> &&
              kSame<decltype(vek::HttpUtilInfo::nHttpCode), int32_t> &&
              kSame<decltype(vek::HttpUtilInfo::nCurlCode), int32_t> &&
              kSame<decltype(vek::HttpUtilInfo::nErrorCode), int32_t> &&
              kSame<decltype(vek::HttpUtilInfo::nEngineParam3), int64_t>);
// The request callback takes the engine record, not HttpRequestInfo; a function with the derived
// parameter type would be a different pointer type.
static_assert(kSame<decltype(HttpRequestInfo::nRequestRoute), uint32_t> &&
              kSame<decltype(HttpRequestInfo::nFileErrorCode), int32_t> &&
              kSame<decltype(HttpRequestInfo::pStageInfo), HttpRequestStageInfo*> &&
              kSame<decltype(HttpRequestInfo::httpRequestCallback), bool (*)(vek::HttpUtilInfo&)> &&
              kSame<decltype(HttpRequestInfo::bMd5Verified), bool> &&
              kSame<decltype(HttpRequestInfo::bUuidHeaderAdded), bool>);
static_assert(std::is_base_of_v<vek::HttpUtilInfo, HttpRequestInfo>);
// Other modules have the numbers compiled in, so a stage inserted before these would change their
// meaning without any compile error there.
static_assert(sizeof(EHttpRequestStage) == 4 && HTTP_REQUEST_STAGE_CACHE_PROXY == 2 &&
              HTTP_REQUEST_STAGE_REDIRECT == 3 && HTTP_REQUEST_STAGE_SRV_DOMAIN == 4);
// pContext is held to pointer width only, so either a pointer or an integer of that size satisfies
// it.
static_assert(sizeof(HttpRequestStageInfo::pContext) == sizeof(void*) &&
              kSame<decltype(HttpRequestStageInfo::pfnStageCallback),
                    void (*)(uintptr_t, std::string&, HttpRequestInfo&)>);
// A virtual destructor in the interface would add two entries to its table and shift the
// operations behind it. Without one, deleting an object through an IHttpInterface pointer is
// undefined behaviour, so its release has to go through the concrete class.
static_assert(!std::has_virtual_destructor_v<IHttpInterface> &&
              std::has_virtual_destructor_v<CHttpWork>);

// The three flags are adjacent bool parameters, so swapping two of them compiles silently. A case
// with a single flag set exposes it: with {false, true, false}, a constructor that read the MD5
// flag second would set bCheckMd5 and leave bUseCert false.
TEST(RequestRecord, ConstructorTakesServerDomainsCertificateThenMd5) {
  struct Case {
    bool useSrvDomain;
    bool useCert;
    bool checkMd5;
  };
  for (const Case c : {Case{true, false, false}, Case{false, true, false}, Case{false, false, true},
                       Case{true, true, true}, Case{false, false, false}}) {
    // Names the failing case by its three flags run together, such as "truefalsefalse".
    SCOPED_TRACE(::testing::Message() << c.useSrvDomain << c.useCert << c.checkMd5);
    HttpRequestInfo r("http://h/p", 1234, c.useSrvDomain, c.useCert, c.checkMd5, "/tmp/f");
    EXPECT_EQ(r.bUseSrvDomain, c.useSrvDomain);
    EXPECT_EQ(r.bUseCert, c.useCert);
    EXPECT_EQ(r.bCheckMd5, c.checkMd5);
    EXPECT_EQ(r.strUrl, "http://h/p");
    EXPECT_EQ(r.nTimeout, 1234u);
    EXPECT_EQ(r.strFilePath, "/tmp/f");
  }
}

// Covers the fields that no constructor argument sets, so a field added without an initialiser, or
// a changed default, is noticed.
TEST(RequestRecord, EveryOtherFieldTakesItsDefault) {
  const HttpRequestInfo r("http://h/p", 5, false, false, false, "/tmp/f");
  // Differs from the 5 passed as the timeout, which shows that the connect timeout isn't taken
  // from that argument.
  EXPECT_EQ(r.nConnectTimeout, 10000u);
  EXPECT_EQ(r.nEngineParam1, -1);
  EXPECT_EQ(r.nPort, -1);
  EXPECT_EQ(r.nEngineParam2, 0u);
  EXPECT_EQ(r.strCertPath, "");
  EXPECT_EQ(r.strProxy, "");
  EXPECT_EQ(r.strPostData, "");
  EXPECT_TRUE(r.vecHeaders.empty());
  EXPECT_EQ(r.strResponse, "");
  EXPECT_EQ(r.nHttpCode, -1);
  // Starts at -1 because 0 is libcurl's CURLE_OK and would look like a finished, successful
  // transfer.
  EXPECT_EQ(r.nCurlCode, -1);
  EXPECT_EQ(r.nErrorCode, -1);
  EXPECT_EQ(r.nEngineParam3, -1);
  EXPECT_FALSE(r.bLimitCpu);
  // The one flag here that starts out true; a caller that wants no proxy has to clear it.
  EXPECT_TRUE(r.bUseProxy);
  EXPECT_FALSE(r.bUseCacheProxy);
  EXPECT_EQ(r.nRequestRoute, 0u);
  EXPECT_EQ(r.strMd5, "");
  EXPECT_EQ(r.nFileErrorCode, -1);
  EXPECT_EQ(r.pStageInfo, nullptr);
  EXPECT_EQ(r.httpRequestCallback, nullptr);
  EXPECT_FALSE(r.bMd5Verified);
  EXPECT_FALSE(r.bUuidHeaderAdded);
  EXPECT_EQ(r.strCallerUrl, "");
}

}  // namespace
