// The type information both editions publish through the C functions, entry by entry against
// the member tables of the class: slot, dispatch identifier, kind, parameters and defaults.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "auto_host.hpp"

namespace {

using auto_test::Object;

// Turns the published description of each member into one line of text and compares it with a
// literal table, so a mismatch prints as two readable rows. The parameterized tests run once for
// each edition; Edition carries the ProgID, the library name and a pointer to the table to expect.
// Parameter directions are not part of a row and have a test of their own, against one set that
// serves both editions. The final test compares the identities of the two editions with each
// other. Objects stay alive while their type information is read.
std::string KindName(uint16_t kind) {
    return kind == VM_METHOD        ? "method"
           : kind == VM_PROPERTYGET ? "get"
           : kind == VM_PROPERTYPUT ? "put"
                                    : "?";
}

// "slot dispid name kind (parameters) returns", as the member tables write them.
std::string Row(const VmMemberInfo& m) {
    char head[96];
    // The cast matches %X, which takes an unsigned value. snprintf cuts a head that does not fit
    // in the buffer, so an overlong name would show up as a wrong row and not overrun the array.
    std::snprintf(head, sizeof head, "%u %08X %s %s (", m.slot, static_cast<unsigned>(m.dispid),
                  m.name, KindName(m.kind).c_str());
    std::string row = head;
    for (uint32_t i = 0; i < m.paramCount; ++i) {
        const VmParamInfo& p = m.params[i];
        if (i) row += "; ";
        // The value of a put is written without a name, and a put has no return type, as in "1
        // 68030007 PortSetting put (BSTR ref)".
        if (m.kind != VM_PROPERTYPUT) row += std::string(p.name) + " ";
        row += std::string(p.typeName) + (p.byRef ? " ref" : " val");
        if (p.optional) row += " optional";
        // The default is printed independently of the optional mark, so a flag set without the
        // other is visible in the row.
        if (p.hasDefault) row += " =" + std::to_string(p.defaultValue);
    }
    row += ")";
    if (m.kind != VM_PROPERTYPUT) row += std::string(" ") + m.returnTypeName;
    return row;
}

// A row's position is its slot minus one, so rows must not be reordered. The get and put of a
// property share a dispatch identifier but have separate slots: lastInput is 68030001 in slots 9
// and 11. Identifiers have gaps and must not be computed from the slot. Rows that span two source
// lines are adjacent literals joined by the compiler; a comma between them would make two entries
// and break the count.
const std::vector<std::string> kCurrentMembers = {
    "1 68030007 PortSetting put (BSTR ref)",
    "2 68030007 PortSetting get () BSTR",
    "3 68030006 CommPortNr get () Long",
    "4 68030006 CommPortNr put (Long ref)",
    "5 68030005 DebugWindowsIsVisible put (VARIANT_BOOL ref)",
    "6 68030004 GetLastErrorDesc get () BSTR",
    "7 68030003 OpenClosePort put (VARIANT_BOOL ref)",
    "8 68030002 lastOutput get () BSTR",
    "9 68030001 lastInput put (BSTR ref)",
    "10 68030002 lastOutput put (BSTR ref)",
    "11 68030001 lastInput get () BSTR",
    "12 68030000 TimeOfLastCommand get () Long",
    "13 60030008 PortInit method () Long",
    "14 6003000D SendeRaw method (strMsg BSTR ref) Long",
    "15 6003000E GetVersion method (strVersion BSTR ref) Long",
    "16 6003000F WarteAufCR method (lngTimeout Long ref) Long",
    "17 60030012 SendCmd method (strInput BSTR ref; strOutput BSTR ref optional) Long",
    "18 60030013 SendSimpleCmd method (strInput BSTR val; strOutput BSTR ref; Timeout Long ref "
    "optional =1000) Long",
    "19 60030014 GetFactoryID method (strData BSTR ref) Long",
    "20 60030015 Do_NOWA_Start method () Long",
    "21 60030016 Do_NOWA_Stop method () Long",
    "22 60030017 Do_Nowa_Read_Volume_Time method (dblVolumen Double ref; byteEinheit "
    "VELMORIF_EINHEIT ref; dblTime_ms Double ref) Long",
    "23 60030018 GetMeterID method (strData BSTR ref) Long",
    "24 60030019 SetMeterID method (strData BSTR ref) Long",
    "25 6003001A SetFactoryID method (strData BSTR ref) Long",
    "26 6003001B SetIndexUnit method (byteEinheit VELMORIF_EINHEIT ref) Long",
    "27 6003001C GetIndexUnit method (byteEinheit VELMORIF_EINHEIT ref) Long",
    "28 6003001D SetText method (strData BSTR ref) Long",
    "29 6003001E GetText method (strData BSTR ref) Long",
    "30 6003001F GetDateTime method (DateTime DATE ref) Long",
    "31 60030020 SetDateTime method (DateTime DATE ref) Long",
    "32 60030021 GetMetersizeVPRin method (VPR_in Double ref; Metersize Byte ref) Long",
    "33 60030022 SetMetersizeVPRin method (VPR_in Double val; Metersize Byte val) Long",
    "34 60030023 SetFactoryCorrection method (Value Double val) Long",
    "35 60030024 GetFactoryCorrection method (Value Double ref) Long",
    "36 60030025 GetSealStatus method (blnSeal VARIANT_BOOL ref) Long",
    "37 60030026 Do_SealClose method () Long",
    "38 60030027 Do_SealOpen method (strAnswer BSTR ref) Long",
    "39 60030028 GetMode method (strAnswer BSTR ref) VARIANT",
    "40 60030029 GetDisplayMode method (byteMode Byte ref) Long",
    "41 6003002A SetDisplayMode method (byteMode Byte val) Long",
    "42 6003002B GetAMRdigits method (str2Digits BSTR ref) Long",
    "43 6003002C SetAMRdigits method (str2Digits BSTR val) Long",
    "44 6003002D GetPulseOutput method (byteData Byte ref) Long",
    "45 6003002E SetPulseOutput method (byteData Byte val) Long",
    "46 6003002F GetFieldcorrection method (Value Double ref) Long",
    "47 60030030 GetAngle method (lngOutAngle Long ref; lngMillisec Long ref optional =3000) Long",
    "48 60030031 SetFieldcorrection method (Value Double val) Long",
    "49 60030032 GetErrorMessage method (lngErrorcode Long ref) BSTR",
};

// Four rows fewer than the current edition: GetLastErrorDesc, the puts of lastInput and
// lastOutput, and GetAngle are absent. The identifiers are shifted as a result, so one number can
// mean different members: 60030018 is SetMeterID here but GetMeterID in the current edition. An
// identifier obtained from one edition must therefore not be used with the other.
const std::vector<std::string> kLegacyMembers = {
    "1 68030006 PortSetting put (BSTR ref)",
    "2 68030006 PortSetting get () BSTR",
    "3 68030005 CommPortNr get () Long",
    "4 68030005 CommPortNr put (Long ref)",
    "5 68030004 DebugWindowsIsVisible put (VARIANT_BOOL ref)",
    "6 68030003 OpenClosePort put (VARIANT_BOOL ref)",
    "7 68030002 lastOutput get () BSTR",
    "8 68030001 lastInput get () BSTR",
    "9 68030000 TimeOfLastCommand get () Long",
    "10 60030007 PortInit method () Long",
    "11 6003000C SendeRaw method (strMsg BSTR ref) Long",
    "12 6003000D GetVersion method (strVersion BSTR ref) Long",
    "13 6003000E WarteAufCR method (lngTimeout Long ref) Long",
    "14 60030011 SendCmd method (strInput BSTR ref; strOutput BSTR ref optional) Long",
    "15 60030012 SendSimpleCmd method (strInput BSTR val; strOutput BSTR ref; Timeout Long ref "
    "optional =1000) Long",
    "16 60030013 GetFactoryID method (strData BSTR ref) Long",
    "17 60030014 Do_NOWA_Start method () Long",
    "18 60030015 Do_NOWA_Stop method () Long",
    "19 60030016 Do_Nowa_Read_Volume_Time method (dblVolumen Double ref; byteEinheit "
    "VELMORIF_EINHEIT ref; dblTime_ms Double ref) Long",
    "20 60030017 GetMeterID method (strData BSTR ref) Long",
    "21 60030018 SetMeterID method (strData BSTR ref) Long",
    "22 60030019 SetFactoryID method (strData BSTR ref) Long",
    "23 6003001A SetIndexUnit method (byteEinheit VELMORIF_EINHEIT ref) Long",
    "24 6003001B GetIndexUnit method (byteEinheit VELMORIF_EINHEIT ref) Long",
    "25 6003001C SetText method (strData BSTR ref) Long",
    "26 6003001D GetText method (strData BSTR ref) Long",
    "27 6003001E GetDateTime method (DateTime DATE ref) Long",
    "28 6003001F SetDateTime method (DateTime DATE ref) Long",
    "29 60030020 GetMetersizeVPRin method (VPR_in Double ref; Metersize Byte ref) Long",
    "30 60030021 SetMetersizeVPRin method (VPR_in Double val; Metersize Byte val) Long",
    "31 60030022 SetFactoryCorrection method (Value Double val) Long",
    "32 60030023 GetFactoryCorrection method (Value Double ref) Long",
    "33 60030024 GetSealStatus method (blnSeal VARIANT_BOOL ref) Long",
    "34 60030025 Do_SealClose method () Long",
    "35 60030026 Do_SealOpen method (strAnswer BSTR ref) Long",
    "36 60030027 GetMode method (strAnswer BSTR ref) VARIANT",
    "37 60030028 GetDisplayMode method (byteMode Byte ref) Long",
    "38 60030029 SetDisplayMode method (byteMode Byte val) Long",
    "39 6003002A GetAMRdigits method (str2Digits BSTR ref) Long",
    "40 6003002B SetAMRdigits method (str2Digits BSTR val) Long",
    "41 6003002C GetPulseOutput method (byteData Byte ref) Long",
    "42 6003002D SetPulseOutput method (byteData Byte val) Long",
    "43 6003002E GetFieldcorrection method (Value Double ref) Long",
    "44 6003002F SetFieldcorrection method (Value Double val) Long",
    "45 60030030 GetErrorMessage method (lngErrorcode Long ref) BSTR",
};

struct Edition {
    const char* progid;
    const char* library;
    // A pointer, so the table is not copied and its address can tell which edition is being
    // tested.
    const std::vector<std::string>* members;
};

// Holds no state; it exists to hand the Edition parameter to the tests.
class TypeInfoTest : public testing::TestWithParam<Edition> {};

TEST_P(TypeInfoTest, MembersInSlotOrderAsTheClassDefinesThem) {
    Object obj(GetParam().progid);
    const VmTypeLib* lib = VmObject_TypeInfo(obj.get());
    ASSERT_NE(lib, nullptr);
    const auto& expected = *GetParam().members;
    // An assertion and not an expectation, because the loop indexes the expected table by the
    // library's count and would run past its end if that were larger.
    ASSERT_EQ(lib->memberCount, expected.size());
    for (uint32_t i = 0; i < lib->memberCount; ++i) {
        EXPECT_EQ(Row(lib->members[i]), expected[i]);
        // Row leaves out the return type of a put, so this covers it: a put must return VM_EMPTY,
        // and a get or method must not.
        EXPECT_EQ(lib->members[i].returnVt == VM_EMPTY, lib->members[i].kind == VM_PROPERTYPUT);
    }
    // The early-binding table has one entry per slot.
    EXPECT_EQ(obj.get()->vtbl->slotCount, lib->memberCount);
}

TEST_P(TypeInfoTest, LibraryClassAndEnumeration) {
    Object obj(GetParam().progid);
    const VmTypeLib* lib = VmObject_TypeInfo(obj.get());
    ASSERT_NE(lib, nullptr);
    EXPECT_STREQ(lib->name, GetParam().library);
    EXPECT_EQ(lib->majorVersion, 1);
    EXPECT_EQ(lib->minorVersion, 0);
    EXPECT_STREQ(lib->interfaceName, "_Interface");
    EXPECT_STREQ(lib->className, "Interface");
    EXPECT_STREQ(lib->progid, GetParam().progid);
    EXPECT_STREQ(lib->enumName, "VELMORIF_EINHEIT");
    // Collected in published order, so the comparison covers the order as well as the names and
    // numbers. The values are not consecutive: GAL is 4, directly after CF with 1.
    std::vector<std::pair<std::string, int>> values;
    for (uint32_t i = 0; i < lib->enumCount; ++i)
        values.emplace_back(lib->enumValues[i].name, lib->enumValues[i].value);
    EXPECT_EQ(values, (std::vector<std::pair<std::string, int>>{
                          {"M3", 0}, {"CF", 1}, {"GAL", 4}, {"IGAL", 5}}));
    for (const char* guid : {lib->libid, lib->iid, lib->clsid, lib->enumGuid}) {
        // 36 is the length of a GUID in text form without braces: 32 hexadecimal digits and 4
        // hyphens. The digits themselves are not checked.
        EXPECT_EQ(std::string(guid).size(), 36u) << guid;
    }
}

// Every parameter that is not read-only, "member.parameter direction"; the rest are VM_IN. Both
// editions give their members of the same name the same directions.
const std::set<std::string> kWrittenParameters = {
    "SendCmd.strOutput out",
    "SendSimpleCmd.strOutput out",
    "GetVersion.strVersion out",
    "GetFactoryID.strData out",
    "Do_Nowa_Read_Volume_Time.dblVolumen out",
    "Do_Nowa_Read_Volume_Time.byteEinheit out",
    "Do_Nowa_Read_Volume_Time.dblTime_ms out",
    "GetMeterID.strData out",
    "GetIndexUnit.byteEinheit out",
    "GetText.strData out",
    "GetDateTime.DateTime out",
    "GetMetersizeVPRin.VPR_in out",
    "GetMetersizeVPRin.Metersize out",
    "GetFactoryCorrection.Value inout",
    "GetSealStatus.blnSeal out",
    "Do_SealOpen.strAnswer out",
    "GetMode.strAnswer out",
    "GetDisplayMode.byteMode out",
    "GetAMRdigits.str2Digits out",
    "GetPulseOutput.byteData out",
    "GetFieldcorrection.Value inout",
    "GetAngle.lngOutAngle out",
};

// Collects the parameters that are written and compares the whole set, so both a missing and an
// unexpected one fail, whatever their order in the library.
TEST_P(TypeInfoTest, ParameterDirections) {
    Object obj(GetParam().progid);
    const VmTypeLib* lib = VmObject_TypeInfo(obj.get());
    ASSERT_NE(lib, nullptr);
    std::set<std::string> written;
    for (uint32_t i = 0; i < lib->memberCount; ++i) {
        const VmMemberInfo& m = lib->members[i];
        for (uint32_t k = 0; k < m.paramCount; ++k) {
            const VmParamInfo& p = m.params[k];
            // Checked first because the code below labels whatever is neither VM_IN nor VM_OUT as
            // inout, which would hide an invalid value.
            ASSERT_TRUE(p.direction == VM_IN || p.direction == VM_OUT || p.direction == VM_INOUT)
                << m.name << "." << p.name;
            if (p.direction == VM_IN) continue;
            written.insert(std::string(m.name) + "." + p.name +
                           (p.direction == VM_OUT ? " out" : " inout"));
        }
    }
    // A copy, since the shared set is const. GetAngle exists only in the current edition; the
    // other members that the legacy edition lacks have no written parameters, so nothing else has
    // to be removed.
    std::set<std::string> expected = kWrittenParameters;
    if (GetParam().members == &kLegacyMembers) expected.erase("GetAngle.lngOutAngle out");
    EXPECT_EQ(written, expected);
}

// The last argument names each instance after its library, so a failure reads as VelmorIF2 or
// VelmorIF and not as an index. These names must be unique and consist of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Editions, TypeInfoTest,
                         testing::Values(Edition{auto_test::kCurrent, "VelmorIF2",
                                                 &kCurrentMembers},
                                         Edition{auto_test::kLegacy, "VelmorIF", &kLegacyMembers}),
                         [](const auto& p) { return std::string(p.param.library); });

// Both editions can be installed side by side, so they must not share a GUID. Two libraries with
// four each make 8; the set drops duplicates, so one repeated within an edition or between the two
// gives a smaller count.
TEST(TypeInfo, EditionsHaveTheirOwnIdentities) {
    Object current(auto_test::kCurrent), legacy(auto_test::kLegacy);
    const VmTypeLib* a = VmObject_TypeInfo(current.get());
    const VmTypeLib* b = VmObject_TypeInfo(legacy.get());
    std::set<std::string> ids;
    for (const VmTypeLib* lib : {a, b}) {
        for (const char* guid : {lib->libid, lib->iid, lib->clsid, lib->enumGuid}) ids.insert(guid);
    }
    EXPECT_EQ(ids.size(), 8u);
}

}  // namespace
