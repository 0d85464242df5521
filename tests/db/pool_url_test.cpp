// The pool settings inside a connection URL.
#include "db/pool_url.h"

#include <gtest/gtest.h>

#include "db/error.h"

namespace ravenly {
namespace {

// Passes connection strings in URL and key=value form to db::parsePoolURL, which splits each into
// a conninfo string and the pool options taken out of it.
TEST(PoolURLTest, PoolSettingsAreTakenAndUnknownParametersDropped) {
  auto [conninfo, options] = db::parsePoolURL(
      "postgres://u:p@127.0.0.1:5432/db?sslmode=disable&pool_max_conns=7&pool_max_conn_lifetime="
      "1h30m&application_name=x&made_up=1");
  EXPECT_EQ(options.maxConns, 7);
  // 1h30m is 60 + 30 = 90 minutes.
  EXPECT_EQ(options.maxLifetime, std::chrono::minutes(90));
  EXPECT_NE(conninfo.find("sslmode=disable"), std::string::npos);
  EXPECT_NE(conninfo.find("application_name=x"), std::string::npos);
  // The shared prefix covers both pool settings. libpq refuses a parameter it does not know, so
  // none may stay behind.
  EXPECT_EQ(conninfo.find("pool_"), std::string::npos);
  EXPECT_EQ(conninfo.find("made_up"), std::string::npos);
  EXPECT_GT(db::parsePoolURL("postgres://h/db").second.maxConns, 0);
  EXPECT_THROW(db::parsePoolURL("postgres://h/db?pool_max_conns=zero"), db::Error);
  auto [kv, kvOptions] = db::parsePoolURL("host=h dbname=d pool_max_conns=3");
  EXPECT_EQ(kv, "host=h dbname=d");
  EXPECT_EQ(kvOptions.maxConns, 3);
}

}  // namespace
}  // namespace ravenly
