/*
 * Hands GDB a fixed XML description of the core's registers and converts between Register and
 * GDB's register numbers. The XML and the two conversions must agree: a reg without a regnum takes
 * the number after the one before it, so r0 at 0 puts pc at 15, and cpsr needs its explicit 25.
 */
#include "sim/debug/target_xml.h"

namespace sim::debug {

namespace {

// "armv4t" rather than "arm": GDB then knows the core has Thumb but not the v5
// instructions (BLX), which matters for how it steps over calls and veneers.
constexpr std::string_view kTargetXml = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>armv4t</architecture>
  <feature name="org.gnu.gdb.arm.core">
    <reg name="r0" bitsize="32" type="uint32" regnum="0"/>
    <reg name="r1" bitsize="32" type="uint32"/>
    <reg name="r2" bitsize="32" type="uint32"/>
    <reg name="r3" bitsize="32" type="uint32"/>
    <reg name="r4" bitsize="32" type="uint32"/>
    <reg name="r5" bitsize="32" type="uint32"/>
    <reg name="r6" bitsize="32" type="uint32"/>
    <reg name="r7" bitsize="32" type="uint32"/>
    <reg name="r8" bitsize="32" type="uint32"/>
    <reg name="r9" bitsize="32" type="uint32"/>
    <reg name="r10" bitsize="32" type="uint32"/>
    <reg name="r11" bitsize="32" type="uint32"/>
    <reg name="r12" bitsize="32" type="uint32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="cpsr" bitsize="32" regnum="25"/>
  </feature>
</target>
)";

}  // namespace

std::string_view target_xml() { return kTargetXml; }

// Relies on the enumerators of r0 to pc having the values 0 to 15; the CPSR gets GDB's number
// whatever its own value.
unsigned gdb_number(Register r) {
  const auto n = static_cast<unsigned>(r);
  return r == Register::Cpsr ? kGdbCpsrNumber : n;
}

std::optional<Register> register_from_gdb(unsigned number) {
  // The bound keeps the cast to core registers: 15 gives pc, while 16 falls through to nullopt.
  if (number < 16) return static_cast<Register>(number);
  if (number == kGdbCpsrNumber) return Register::Cpsr;
  return std::nullopt;
}

}  // namespace sim::debug
