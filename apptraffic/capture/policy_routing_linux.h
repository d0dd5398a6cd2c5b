// The policy routing that capture adds in each family, made in process over
// rtnetlink: a local default route on the loopback device in capture's own
// route table, and a rule that sends packets carrying the capture mark to
// that table; and the kernel's rules and routes read back. Each call has the
// effect and the error texts of the ip command it stands for
// ("ip route add local 0.0.0.0/0 dev lo table T", "ip rule add priority P
// fwmark M/0xffffffff lookup T", their "del" forms, "ip -j rule show" and
// "ip -j route show table all"): a refusal reads "system capture command
// failed: RTNETLINK answers: <reason>", no answer within `limit` reads
// "system capture command failed: " as a timed-out program does.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "apptraffic/base/result.h"
#include "apptraffic/capture/capture_table.h"

namespace velnor {

// `family` is AF_INET or AF_INET6 throughout.
Result<std::vector<PolicyRule>> listPolicyRules(int family, std::chrono::milliseconds limit);
// Every route of every table of `family`, cached ones left out.
Result<std::vector<TableRoute>> listTableRoutes(int family, std::chrono::milliseconds limit);

Outcome addCaptureRoute(int family, int64_t table, std::chrono::milliseconds limit);
Outcome deleteCaptureRoute(int family, int64_t table, std::chrono::milliseconds limit);
Outcome addCaptureRule(int family, int64_t priority, uint32_t mark, int64_t table, std::chrono::milliseconds limit);
Outcome deleteCaptureRule(int family, int64_t priority, uint32_t mark, int64_t table,
                          std::chrono::milliseconds limit);

}  // namespace velnor
