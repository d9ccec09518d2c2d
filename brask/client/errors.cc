/*
 * Builds each client error value from a fixed text on first use and maps the lookup errors among
 * them to the result codes of the calls' answers.
 */
#include "brask/client/errors.h"

namespace brask::client {

// The local static is built once even when several threads ask first. It is never deleted, so the
// returned reference stays valid even in destructors that run at process exit.
#define BRASK_CLIENT_ERROR(name, text)                     \
  const base::Status& name() {                             \
    static const base::Status* s = new base::Status(text); \
    return *s;                                             \
  }

BRASK_CLIENT_ERROR(ECFGISNIL, "cfg is nil")
BRASK_CLIENT_ERROR(ELBMODE, "new lb failed. check lb mode")
BRASK_CLIENT_ERROR(NOUSECONN, "No useful connetion!")
BRASK_CLIENT_ERROR(EBADADDR, "ContinueCall: invalid address")
BRASK_CLIENT_ERROR(EBADHANDLE, "ContinueCall: invalid handle")
BRASK_CLIENT_ERROR(EINVALIDADDR, "RemoteLB: can't find valued addr")
BRASK_CLIENT_ERROR(INVALIDLB, "RemoteLB: can't find valued lb")
BRASK_CLIENT_ERROR(INVALIDRMLB, "request remoteLb failed")
BRASK_CLIENT_ERROR(EINVALIDLADDR, "LocalLB: can't find valued addr")
BRASK_CLIENT_ERROR(INVALIDSRV, "Pelkin: can't find busin service")
BRASK_CLIENT_ERROR(INVALIDPELKIN, "Pelkin: pelkin is nil")
BRASK_CLIENT_ERROR(EINAILDOP, "Invaild Op Params")
BRASK_CLIENT_ERROR(EINAILDHDL, "Invaild Session Handle")
BRASK_CLIENT_ERROR(EINAILIDDATA, "Invaild Data")
BRASK_CLIENT_ERROR(EINAILIDSVC, "Invaild Svc")
BRASK_CLIENT_ERROR(EBADADDRCFG, "Invalid addr cfg")

#undef BRASK_CLIENT_ERROR

int32_t LookupErrorCode(const base::Status& e) {
  // Only these four errors have a code of their own; the rest, such as EINVALIDLADDR or
  // INVALIDPELKIN, end as 10222, so a new lookup code needs its own line here.
  if (e == EINVALIDADDR()) return INVAILDLB;
  if (e == INVALIDLB()) return INVAILDLBSRV;
  if (e == INVALIDSRV()) return INVAILDSRV;
  if (e == INVALIDRMLB()) return INVAILDRMLB;
  return NETWORKEXCEPT;
}

}  // namespace brask::client
