/*
 * Drives the update work from the JSON text to the argument list of a recorder script that takes
 * the place of the update tool. The script writes its arguments to one file and prints the
 * contents of another, so a test fills the tool's answer before Run and reads what the tool was
 * given with Argv afterwards. A missing argument file reads as an empty list, which is how the
 * refusal tests tell that the tool was not started. The definitions update starts no tool and is
 * checked on the calls the fixture's agent recorded.
 */
#include "tavro/cloud/work/update_work.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <google/protobuf/wrappers.pb.h>

#include "base/testing/temp_dir.h"
#include "core/log/service.h"
#include "core/log/writer.h"
#include "tavro/cloud/site_app_update_plugin.h"
#include "tavro/cloud/testing/work_fixture.h"

namespace tavro::cloud {
namespace {

using Strings = std::vector<std::string>;

// "url" and "md5" are in lower case here while the other definitions write "URL", so both
// spellings have to reach the same field.
constexpr const char* kGood =
    R"([{"PackageVersion":"11.0.31.1","url":"https://repo.example/pkgs","md5":"0cc175b9c0f1b6a831c399e269772661",)"
    R"("SKU":7,"MarelPackageType":{"PackageType":"tavro-agent","Language":"en"}}])";

class UpdateWorkTest : public ::testing::Test {
 protected:
  // f.core holds plain pointers to logs and site, so both are members of the test and last as long
  // as its body.
  UpdateWorkTest() {
    log::Environment env;
    env.stdout_writer = f.log.sink;
    logs = log::NewService(false, {{"default", "Stdout", 0, "", 0, 0, 0}}, env).value();
    f.core.log = &logs;
    argv_file = f.dir.path() + "/argv";
    out_file = f.dir.path() + "/out";
    tool = f.dir.path() + "/tupdate-recorder";
    // cat is the script's last command, so its exit status is the script's: without this empty
    // file a run that sets no answer would end as a failure.
    std::ofstream(out_file) << "";
    // One argument goes on each line and "$@" is quoted, so an argument with spaces stays whole
    // and Argv can compare element by element.
    std::ofstream(tool) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << argv_file << "'\ncat '"
                        << out_file << "'\n";
    chmod(tool.c_str(), 0755);
    services::AppUpdateConfig cfg;
    // The recorder's path and the code "422" are set only here, so the work can learn them only
    // from the plugin in core.app_update.
    cfg.update_cmd = tool;
    cfg.code = "422";
    site = NewSiteAppUpdatePlugin(cfg);
    f.core.app_update = site.get();
  }

  // The options are fixed at registration, so each call registers into a new table to choose its
  // own TLS value. An error tests true, so EXPECT_FALSE(Run(...)) means success.
  base::Error Run(const std::string& json, bool tls = true) {
    WorkTable table;
    RegisterUpdateWork(table, {tls});
    google::protobuf::StringValue v;
    v.set_value(json);
    return f.Run(table, gw::UPDATE_SOFTWARE, &v);
  }
  Strings Argv() {
    Strings out;
    std::ifstream in(argv_file);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  testing::WorkFixture f;
  log::Service logs;
  std::string argv_file, out_file, tool;
  std::unique_ptr<services::AppUpdatePlugin> site;
};

TEST_F(UpdateWorkTest, RunsTheToolWithTheDirectRepositoryAndAnnounces) {
  base::Channel<services::ActivityEventPtr> listener(4);
  std::ofstream(out_file) << R"({"Id":"tavro-agent","Type":"app","Version":{"Version":[11,0,31,1]}})" << "\n";
  // Registered before the run, so that the listener is in place when the event is submitted.
  f.core.Activity()->Register(&listener);
  EXPECT_FALSE(Run(kGood));
  EXPECT_EQ(Argv(), (Strings{"pkg", "update", "--rt", "direct", "--ru", "https://repo.example/pkgs", "--pkg",
                             "tavro-agent=11.0.31.1", "--pc", "422"}));
  auto lines = f.log.Lines();
  bool logged_md5 = false;
  for (const auto& l : lines) logged_md5 |= l["msg"] == "starting software update" && l["md5"] == "0cc175b9c0f1b6a831c399e269772661";
  EXPECT_TRUE(logged_md5);
  // The wait is bounded, so an event that does not come fails the test instead of hanging it.
  std::optional<services::ActivityEventPtr> got = listener.ReceiveFor(std::chrono::seconds(10));
  ASSERT_TRUE(got.has_value());
  const services::ActivityEventPtr& ev = *got;
  EXPECT_EQ(ev->action(), services::ActivityEvent::Deployed);
  EXPECT_EQ(ev->observer().id(), "AppUpdate");
  EXPECT_EQ(ev->target().id(), "tavro-agent");
  EXPECT_EQ(ev->data().at("version"), "11.0.31.1");
  f.core.Activity()->Unregister(&listener);
}

TEST_F(UpdateWorkTest, NothingInstalledIsSuccessWithoutEvent) {
  EXPECT_FALSE(Run(R"([{"PackageVersion":"1.0","URL":"https://r","MarelPackageType":{"PackageType":"a"}}])"));
  EXPECT_EQ(Argv().at(7), "a=1.0");
}

TEST_F(UpdateWorkTest, UnsafeRequestsAreRefusedBeforeAnythingRuns) {
  // Type and version travel as one type=version argument. Type "agent" with version
  // "1.0,evil=6.6.6" would become "agent=1.0,evil=6.6.6" and name two packages, so a comma or an
  // equals sign is refused in either part.
  struct {
    const char* name;
    std::string json;
    bool tls;
    const char* error;
  } cases[] = {
      {"plaintext gateway", kGood, false, "gateway connection is not tls"},
      {"http url", R"([{"PackageVersion":"1","URL":"http://r","MarelPackageType":{"PackageType":"a"}}])", true,
       "package url is not https"},
      {"file url", R"([{"PackageVersion":"1","URL":"file:///tmp/r","MarelPackageType":{"PackageType":"a"}}])", true,
       "package url is not https"},
      {"no host", R"([{"PackageVersion":"1","URL":"https:///x","MarelPackageType":{"PackageType":"a"}}])", true,
       "package url is not https"},
      {"empty type", R"([{"PackageVersion":"1","URL":"https://r"}])", true, "invalid package id"},
      {"option type", R"([{"PackageVersion":"1","URL":"https://r","MarelPackageType":{"PackageType":"--rt"}}])", true,
       "invalid package id"},
      {"empty version", R"([{"URL":"https://r","MarelPackageType":{"PackageType":"a"}}])", true, "invalid package id"},
      {"control version", R"([{"PackageVersion":"1\n--ru","URL":"https://r","MarelPackageType":{"PackageType":"a"}}])",
       true, "invalid package id"},
      {"second package in version",
       R"([{"PackageVersion":"1.0,evil=6.6.6","URL":"https://r","MarelPackageType":{"PackageType":"agent"}}])", true,
       "invalid package id"},
      {"second package in type",
       R"([{"PackageVersion":"1.0","URL":"https://r","MarelPackageType":{"PackageType":"evil=6.6.6,agent"}}])", true,
       "invalid package id"},
      {"equals in version", R"([{"PackageVersion":"=1.0","URL":"https://r","MarelPackageType":{"PackageType":"a"}}])",
       true, "invalid package id"},
      {"equals in type", R"([{"PackageVersion":"1.0","URL":"https://r","MarelPackageType":{"PackageType":"a=b"}}])",
       true, "invalid package id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Arguments recorded by an earlier case must not be taken for this one's; when there is no
    // file, unlink merely fails.
    unlink(argv_file.c_str());
    base::Error err = Run(c.json, c.tls);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_TRUE(Argv().empty());
    EXPECT_TRUE(f.Logged("software update refused"));
  }
}

TEST_F(UpdateWorkTest, BadDefinitionsBuildNoWork) {
  struct {
    const char* json;
    const char* log;
  } cases[] = {
      {"not json", "failed to parse package definition"},
      {R"({"PackageVersion":"1"})", "failed to parse package definition"},
      {R"([{"SKU":"seven"}])", "failed to parse package definition"},
      {"[]", "invalid number of packages"},
      {"null", "invalid number of packages"},
      {R"([{"URL":"https://a"},{"URL":"https://b"}])", "invalid number of packages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Cleared for each case, so the expected message must come from this run.
    f.log.sink->Clear();
    base::Error err = Run(c.json);
    EXPECT_TRUE(err);
    EXPECT_TRUE(f.Logged(c.log));
    EXPECT_TRUE(Argv().empty());
  }
  // With TLS on, the missing parameter is the only reason left to fail.
  WorkTable table;
  RegisterUpdateWork(table, {true});
  EXPECT_TRUE(f.Run(table, gw::UPDATE_SOFTWARE, nullptr).Is(ErrInvalidParamCount()));
}

TEST_F(UpdateWorkTest, DefinitionsUpdateGoesThroughTheLocalService) {
  WorkTable table;
  // The default options say the gateway is not TLS: unlike a software update, a definitions update
  // runs all the same.
  RegisterUpdateWork(table);
  google::protobuf::StringValue ignored;
  EXPECT_FALSE(f.Run(table, gw::UPDATE_DEFINITIONS, &ignored));
  EXPECT_EQ(f.agent->calls(), Strings{"UpdateDefinitions"});
  EXPECT_TRUE(f.agent->all_internal);
  EXPECT_TRUE(f.Logged("starting update definitions"));
  f.agent->fail = {"UpdateDefinitions"};
  // The error is the agent's and not one about the parameter count, so the work also accepts an
  // item without a parameter.
  EXPECT_EQ(f.Run(table, gw::UPDATE_DEFINITIONS, nullptr).Text(), "UpdateDefinitions failed");
}

}  // namespace
}  // namespace tavro::cloud
