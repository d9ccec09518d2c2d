#pragma once
// CalcError: the metering client's error value. The named templates below are never changed:
// a failing call copies one and sets its own detail, so concurrent callers never see each
// other's details.
#include <string>

#include "base/status.h"

namespace calc {

class CalcError {
 public:
  CalcError(int code, std::string desc, std::string detail = {})
      : Code(code), Desc(std::move(desc)), Detail(std::move(detail)) {}

  // Desc, or Desc followed by "(Detail:<detail>)".
  std::string Error() const { return Detail.empty() ? Desc : Desc + "(Detail:" + Detail + ")"; }
  int GetCode() const { return Code; }
  const std::string& GetDetail() const { return Detail; }
  CalcError& SetDetail(std::string d) {
    Detail = std::move(d);
    return *this;
  }
  base::Status ToStatus() const { return base::Status(Error(), Code); }

  int Code;
  std::string Desc;
  std::string Detail;
};

inline const CalcError CalcInvalidParams{20000, "invalid user parameters"};
inline const CalcError CalcQueueFull{20001, "message queue is fulled"};
inline const CalcError CalcHasNotInited{20002, "sdk had not been initialized"};
inline const CalcError CalcServerConnectFailed{20003, "client can not connect to the server"};
inline const CalcError CalcStoped{20004, "sdk has finished"};
inline const CalcError CalcPelkinInitFailed{20005, "pelkin init failed"};
inline const CalcError CalcHostsOrTopicError{20008, "hosts or topic invalid"};

// A copy of a template with the given detail.
inline CalcError MakeError(const CalcError& tmpl, std::string detail = {}) {
  CalcError e = tmpl;
  e.SetDetail(std::move(detail));
  return e;
}

}  // namespace calc
