#pragma once
// Error values and result codes of the framework client. The error values are plain failures
// (code 0) compared with == on the constant; the result codes travel beside them in the calls'
// answers. Nothing here blocks; everything is immutable.
#include <cstdint>

#include "base/status.h"

namespace brask::client {

const base::Status& ECFGISNIL();      // "cfg is nil"
const base::Status& ELBMODE();        // "new lb failed. check lb mode"
const base::Status& NOUSECONN();      // "No useful connetion!"
const base::Status& EBADADDR();       // "ContinueCall: invalid address"
const base::Status& EBADHANDLE();     // "ContinueCall: invalid handle"
const base::Status& EINVALIDADDR();   // "RemoteLB: can't find valued addr"
const base::Status& INVALIDLB();      // "RemoteLB: can't find valued lb"
const base::Status& INVALIDRMLB();    // "request remoteLb failed"
const base::Status& EINVALIDLADDR();  // "LocalLB: can't find valued addr"
const base::Status& INVALIDSRV();     // "Pelkin: can't find busin service"
const base::Status& INVALIDPELKIN();  // "Pelkin: pelkin is nil"
const base::Status& EINAILDOP();      // "Invaild Op Params"
const base::Status& EINAILDHDL();     // "Invaild Session Handle"
const base::Status& EINAILIDDATA();   // "Invaild Data"
const base::Status& EINAILIDSVC();    // "Invaild Svc"
const base::Status& EBADADDRCFG();    // "Invalid addr cfg" (the test-address text)

inline constexpr int32_t INVAILDPARAM = 10139;   // bad call parameters
inline constexpr int32_t INVAILDHANDLE = 10140;  // bad session handle
inline constexpr int32_t INVAILDDATA = 10141;    // no request
inline constexpr int32_t NOUSEFULCONN = 10221;   // no connection to the address or handle
inline constexpr int32_t NETWORKEXCEPT = 10222;  // transport failure, or any other lookup failure
inline constexpr int32_t INVAILDLB = 10223;      // EINVALIDADDR
inline constexpr int32_t INVAILDLBSRV = 10224;   // INVALIDLB
inline constexpr int32_t INVAILDSRV = 10225;     // INVALIDSRV
inline constexpr int32_t INVAILDRMLB = 10226;    // INVALIDRMLB

// The code of a connection-choice error: 10223 to 10226 for the four remote-balancer and
// discovery errors, 10222 for every other.
int32_t LookupErrorCode(const base::Status& e);

}  // namespace brask::client
