// Applying nft text and running nft commands for one engine. In-process
// through libnftables (the same parser and kernel transactions as the nft
// program, without starting a process per lease renewal) on a thread of its
// own that owns the library context, since a context must never be used from
// two threads. Where no context can be made, the trusted nft program is run
// instead. Both ways give the same results and the same error texts as
// commandTimeout (tool_runner_linux.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apptraffic/base/result.h"

namespace velnor {

class NftRunner {
 public:
  enum class Kind { library, program };

  // The in-process runner, or the trusted nft program when the library
  // context cannot be made. Fails only when neither can be used, with the
  // trusted-tool lookup's text.
  static Result<std::shared_ptr<NftRunner>> open();
  // Always the trusted nft program.
  static Result<std::shared_ptr<NftRunner>> program();
  // Always the library; fails with "system capture command failed: " when
  // no context can be made.
  static Result<std::shared_ptr<NftRunner>> library();

  ~NftRunner();
  NftRunner(const NftRunner&) = delete;
  NftRunner& operator=(const NftRunner&) = delete;

  Kind kind() const { return kind_; }
  // "library" or "program", as the status record names it.
  std::string_view kindName() const;

  // `nft -f -` with `script` as input.
  Result<std::string> apply(std::chrono::milliseconds limit, std::string_view script) const;
  // `nft -c -f -`: parsed and checked by the kernel, nothing committed.
  Result<std::string> check(std::chrono::milliseconds limit, std::string_view script) const;
  // `nft [-j] words...` for listings and single commands; `words` are
  // keywords and object names (no quoting is applied).
  Result<std::string> command(std::chrono::milliseconds limit, const std::vector<std::string>& words,
                              bool json = false) const;

  // A run that outlives its limit fails as the program's time-out does; in
  // process the call goes on on the runner's thread and the runs queued
  // after it wait for it.

 private:
  struct Executor;
  struct Request {
    std::string text;
    bool json = false;
    bool dryRun = false;
    bool script = false;  // `text` is a script (nft -f), not one command
  };
  NftRunner(Kind kind, std::string program, std::shared_ptr<Executor> executor);
  Result<std::string> run(std::chrono::milliseconds limit, Request request,
                          const std::vector<std::string>& programArgs) const;

  Kind kind_;
  std::string program_;                 // the nft program (program kind)
  std::shared_ptr<Executor> executor_;  // the library's thread (library kind)
};

}  // namespace velnor
