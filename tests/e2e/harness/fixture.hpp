#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "tests/e2e/harness/client.hpp"
#include "tests/e2e/harness/database.hpp"
#include "tests/e2e/harness/service.hpp"

namespace e2e {

// The signing key the service starts with unless a test says otherwise.
inline constexpr std::string_view kSigningKey = "e2e-signing-key";

// A test with the service running on a fresh database of its own. Derived fixtures adjust the
// start through Options().
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PortIsFree()) << "something else listens on port 8080";
    database_ = std::make_unique<TestDatabase>();
    ServiceOptions options = Options();
    options.env.try_emplace("DATABASE_URL", database_->url());
    options.env.try_emplace("JWT_KEY", std::string(kSigningKey));
    service_ = std::make_unique<Service>(std::move(options));
    ASSERT_TRUE(service_->running()) << service_->Stderr();
  }

  virtual ServiceOptions Options() { return {}; }

  Service& service() { return *service_; }
  TestDatabase& database() { return *database_; }

 private:
  std::unique_ptr<TestDatabase> database_;
  std::unique_ptr<Service> service_;
};

}  // namespace e2e
