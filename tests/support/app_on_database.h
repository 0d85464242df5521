#pragma once
// A fixture for tests that call the App directly (no HTTP server) over a
// fresh migrated database.
#include <gtest/gtest.h>

#include <memory>

#include "app/app.h"
#include "support/database.h"

namespace ravenly::test {

class AppOnDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    database_ = std::make_unique<TestDatabase>();
    app_ = App::New(&database_->pool(), Config{});
  }

  db::Pool& pool() { return database_->pool(); }
  App& app() { return *app_; }

  std::unique_ptr<TestDatabase> database_;
  std::unique_ptr<App> app_;
};

}  // namespace ravenly::test
