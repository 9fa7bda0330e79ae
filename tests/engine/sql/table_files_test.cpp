// CREATE TABLE where someone who could write the folder planted names: the
// statement fails with the engine's own error and never writes, empties or
// makes the file a planted link leads to.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "engine/core/error_codes.h"
#include "tests/support/sql_fixture.h"

namespace kvdb::test {
namespace {

class CreateTableFilesTest : public SqlTest {
 protected:
  uint16_t RunCreate() {
    return RaisedCode([&] {
      auto s = NewStatement();
      s->Prepare("CREATE TABLE item (id INTEGER, name VARCHAR(20), notes BLOB)");
      s->Execute({}, nullptr, 0, false, nullptr);
    });
  }
  TempDir elsewhere_;
};

TEST_F(CreateTableFilesTest, PlantedLinksAreNeitherFollowedNorReplaced) {
  struct Case {
    const char* planted;
    bool dangling;
    uint16_t code;
  };
  const Case cases[] = {
      {"item.dat", false, KVDB_TABLEEXISTS},  // the name is taken: the table exists
      {"item.dat", true, KVDB_TABLEEXISTS},  {"item.idx", false, KVDB_OSEACCES},
      {"item.idx", true, KVDB_OSEACCES},     {"item.blb", false, KVDB_OSEACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.planted) + (c.dangling ? " to nothing" : " to a file"));
    const std::string victim = elsewhere_.File("victim");
    std::filesystem::remove(victim);
    if (!c.dangling) WriteFile(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), dir_.File(c.planted).c_str()), 0);
    EXPECT_EQ(RunCreate(), c.code);
    if (c.dangling) {
      EXPECT_FALSE(std::filesystem::exists(victim));
    } else {
      EXPECT_EQ(ReadFile(victim), "precious");
    }
    std::filesystem::remove(dir_.File(c.planted));
    EXPECT_FALSE(std::filesystem::exists(dir_.File("item.dat"))) << "nothing of the failed create stays";
  }
  EXPECT_EQ(RunCreate(), 0) << "the name is free again";
}

}  // namespace
}  // namespace kvdb::test
