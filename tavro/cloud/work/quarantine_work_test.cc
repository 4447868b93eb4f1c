/*
 * Checks that the result for the requested entry, and not just the call's success, decides how
 * quarantine work ends. A table runs both work types against prepared responses and compares the
 * error, the log and the request sent; the code after it covers a failing call and parameters that
 * cannot be decoded.
 */
#include "tavro/cloud/work/quarantine_work.h"

#include <gtest/gtest.h>

#include <google/protobuf/wrappers.pb.h>

#include "tavro/cloud/testing/work_fixture.h"

namespace tavro::cloud {
namespace {

TEST(QuarantineWorkTest, OutcomeOfTheOneEntryDecides) {
  testing::WorkFixture f;
  WorkTable table;
  RegisterQuarantineWork(table);
  struct {
    const char* name;
    int type;
    const char* id;
    bool respond;  // the response carries the entry
    bool succeeded;
    const char* log;
    bool fails;
  } cases[] = {
      {"restore ok", gw::UN_QUARANTINE, "q1", true, true, "quarantine item restored", false},
      {"delete ok", gw::DELETE_QUARANTINE, "q2", true, true, "quarantine item deleted", false},
      {"restore refused in response", gw::UN_QUARANTINE, "q3", true, false, "failed restore quarantine item", true},
      {"delete refused in response", gw::DELETE_QUARANTINE, "q4", true, false, "failed delete quarantine item", true},
      {"unknown entry, no result", gw::DELETE_QUARANTINE, "nope", false, false, "failed delete quarantine item", true},
      {"empty id handed on", gw::UN_QUARANTINE, "", true, true, "quarantine item restored", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share log texts, so a line left from an earlier case could satisfy the check below.
    f.log.sink->Clear();
    f.agent->quarantine_response.Clear();
    // When respond is false the response stays empty, which leads to the "no result" error.
    if (c.respond) {
      auto* r = f.agent->quarantine_response.add_results();
      r->set_entryid(c.id);
      r->set_succeeded(c.succeeded);
      if (!c.succeeded) r->set_reason("entry not found");
    }
    google::protobuf::StringValue v;
    v.set_value(c.id);
    base::Error err = f.Run(table, c.type, &v);
    EXPECT_EQ(static_cast<bool>(err), c.fails);
    EXPECT_TRUE(f.Logged(c.log));
    ASSERT_EQ(f.agent->last_quarantine.updates_size(), 1);
    const auto& u = f.agent->last_quarantine.updates(0);
    EXPECT_EQ(u.entryid(), c.id);
    // The entry is named by its id alone; the path stays at its default.
    EXPECT_EQ(u.path(), "");
    EXPECT_EQ(u.action(), c.type == gw::UN_QUARANTINE ? services::QuarantineUpdateRequest::Restore
                                                       : services::QuarantineUpdateRequest::Delete);
    // The "nope" case also fails, but without a result there is no reason text to compare.
    if (c.fails && c.respond) {
      EXPECT_EQ(f.log.Lines().back()["error"], "entry not found");
    }
    if (!c.fails) {
      EXPECT_EQ(f.log.Lines().back()["item"], c.id);
    }
  }
  EXPECT_TRUE(f.agent->all_internal);

  f.agent->fail = {"UpdateQuarantine"};
  google::protobuf::StringValue v;
  v.set_value("q9");
  EXPECT_EQ(f.Run(table, gw::UN_QUARANTINE, &v).Text(), "UpdateQuarantine failed");
  EXPECT_TRUE(f.Run(table, gw::DELETE_QUARANTINE, nullptr).Is(ErrInvalidParamCount()));
  gw::AgentWork w;
  w.set_worktype(gw::UN_QUARANTINE);
  // Byte 0x0a opens field 1 as length-delimited and 0x05 promises five bytes, but only two follow,
  // so parsing fails. The literal is split because "a" and "b" would otherwise be read as part of
  // the hex escape.
  w.mutable_params()->set_value("\x0a\x05" "ab");
  EXPECT_FALSE(table.NewWorkItem(&w, f.log.logger).ok());
  EXPECT_TRUE(f.Logged("invalid quarantine id"));
}

}  // namespace
}  // namespace tavro::cloud
