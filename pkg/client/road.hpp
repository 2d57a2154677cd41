// road.hpp: the two roads of ExecClient: the helper tavrel-svn and the svn command line.
//
// Private to the client package. What an operation does differs between
// the roads only where road_ops.def names it: the helper road builds
// helper commands and checks their receipts (through NativeCommandInput,
// NativeRun and NativeRemoteInput), the command-line road runs svn, reading
// its --xml answers (through Run). ExecClient holds one road, chosen once
// when it is made: the helper road when it has a helper path.
#pragma once

#include <string_view>

#include "pkg/client/exec_client.hpp"

namespace tavrel::client {

class ExecClient::Road {
 public:
  virtual ~Road() = default;
#define TAVREL_ROAD_OP(result, name, params) [[nodiscard]] virtual result name params = 0;
#include "pkg/client/road_ops.def"
#undef TAVREL_ROAD_OP
};

// The helper road: every row of road_ops.def over tavrel-svn.
class ExecClient::HelperRoad final : public ExecClient::Road {
 public:
  explicit HelperRoad(ExecClient& c) : c_(c) {}
#define TAVREL_ROAD_OP(result, name, params) [[nodiscard]] result name params override;
#include "pkg/client/road_ops.def"
#undef TAVREL_ROAD_OP

 private:
  // A helper lock of one missing file fails where it changes the file's
  // mode; when the repository granted it with comment all the same, that
  // failure is turned into success (locks.cpp).
  TextOutcome RecoverMissingPathLock(const base::Context& ctx, const std::string& root,
                                     const std::vector<std::string>& paths, const std::string& comment,
                                     TextOutcome outcome);

  ExecClient& c_;
};

// The command-line road: every row of road_ops.def over svn, or the
// refusal of an operation only the helper can run.
class ExecClient::CliRoad final : public ExecClient::Road {
 public:
  explicit CliRoad(ExecClient& c) : c_(c) {}
#define TAVREL_ROAD_OP(result, name, params) [[nodiscard]] result name params override;
#include "pkg/client/road_ops.def"
#undef TAVREL_ROAD_OP

 private:
  ExecClient& c_;
};

}  // namespace tavrel::client
