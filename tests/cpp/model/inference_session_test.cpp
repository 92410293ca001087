#include "model/inference_session.h"

#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "thread_count.h"

// ONNX Runtime keeps one small allocation of its environment setup for good, even
// once the environment is released; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }

namespace vesk {
namespace {

const std::string TINY_MODEL = std::string(VESK_SOURCE_DIR) + "/tests/fixtures/tiny_model/model.onnx";

using support::thread_count;

std::string write_temp_file(const std::string& name, const std::string& content) {
  auto path = std::filesystem::temp_directory_path() / ("vesk_session_" + std::to_string(getpid()) + "_" + name);
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

const ValueInfo* find(const std::vector<ValueInfo>& infos, const std::string& name) {
  for (const auto& info : infos) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

TEST(InferenceSession, DescribesInputsAndOutputs) {
  auto session = InferenceSession::create(TINY_MODEL, 1);
  ASSERT_TRUE(session.ok()) << session.error().message;
  EXPECT_NE(session->handle(), nullptr);
  EXPECT_TRUE(ort_environment_created());

  ASSERT_EQ(session->inputs().size(), 1u);
  const ValueInfo& input = session->inputs()[0];
  EXPECT_EQ(input.name, "input_ids");
  EXPECT_EQ(input.value_type, ONNX_TYPE_TENSOR);
  EXPECT_EQ(input.element_type, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  EXPECT_EQ(input.dims, (std::vector<int64_t>{-1, -1}));

  // The fixture declares last_hidden_state first, then attention_6; the session
  // computes only attention_6's first-position row.
  ASSERT_EQ(session->declared_outputs().size(), 2u);
  EXPECT_EQ(session->declared_outputs()[0].name, "last_hidden_state");
  EXPECT_EQ(session->declared_outputs()[1].dims, (std::vector<int64_t>{-1, 2, -1, -1}));
  ASSERT_EQ(session->outputs().size(), 1u);
  const ValueInfo* attention = find(session->outputs(), "attention_6");
  ASSERT_NE(attention, nullptr);
  EXPECT_EQ(attention->element_type, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  EXPECT_EQ(attention->dims, (std::vector<int64_t>{-1, 2, 1, -1}));
}

TEST(InferenceSession, FailsWithTheStatedMessages) {
  const bool environment_before = ort_environment_created();
  auto missing = InferenceSession::create("/nonexistent/dir/model.onnx", 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("/nonexistent/dir/model.onnx"), std::string::npos);
  // The file is checked before the environment is touched.
  EXPECT_EQ(ort_environment_created(), environment_before);

  for (const std::string& content : {std::string("not a model"), std::string()}) {
    const std::string path = write_temp_file("invalid.onnx", content);
    auto invalid = InferenceSession::create(path, 1);
    std::filesystem::remove(path);
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().message.rfind("Failed to create ONNX Runtime session: ", 0), 0u)
        << invalid.error().message;
    EXPECT_GT(invalid.error().message.size(), std::string("Failed to create ONNX Runtime session: ").size());
  }
}

TEST(InferenceSession, ModelWithoutInputsFails) {
  // A valid ONNX model (IR 8, opset 17) whose graph is one Constant node: no input,
  // one output "out". Written by onnx.helper.
  const unsigned char bytes[] = {
      0x08, 0x08, 0x3a, 0x42, 0x0a, 0x2a, 0x12, 0x03, 0x6f, 0x75, 0x74, 0x22, 0x08, 0x43, 0x6f, 0x6e, 0x73, 0x74, 0x61,
      0x6e, 0x74, 0x2a, 0x19, 0x0a, 0x05, 0x76, 0x61, 0x6c, 0x75, 0x65, 0x2a, 0x0d, 0x08, 0x01, 0x10, 0x01, 0x22, 0x04,
      0x00, 0x00, 0x80, 0x3f, 0x42, 0x01, 0x76, 0xa0, 0x01, 0x04, 0x12, 0x01, 0x67, 0x62, 0x11, 0x0a, 0x03, 0x6f, 0x75,
      0x74, 0x12, 0x0a, 0x0a, 0x08, 0x08, 0x01, 0x12, 0x04, 0x0a, 0x02, 0x08, 0x01, 0x42, 0x04, 0x0a, 0x00, 0x10, 0x11};
  const std::string path =
      write_temp_file("no_inputs.onnx", std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
  auto session = InferenceSession::create(path, 1);
  std::filesystem::remove(path);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().message, "Failed to get input or output count: No nodes in model");
}

TEST(InferenceSession, EnvironmentIsCreatedOnceForConcurrentSessions) {
  std::vector<std::thread> threads;
  // One whole element per thread: std::vector<bool> packs its elements into shared words.
  std::vector<char> ok(8, 0);
  for (size_t i = 0; i < ok.size(); ++i) {
    threads.emplace_back([&ok, i] { ok[i] = InferenceSession::create(TINY_MODEL, 1).ok(); });
  }
  for (auto& thread : threads) thread.join();
  for (size_t i = 0; i < ok.size(); ++i) EXPECT_TRUE(ok[i]) << i;
  auto another = InferenceSession::create(TINY_MODEL, 1);
  ASSERT_TRUE(another.ok());
  EXPECT_TRUE(ort_environment_created());
}

TEST(InferenceSession, OwnsAnIntraOpPoolOfTheGivenSize) {
  // The environment keeps threads of its own; create it first so only the pool counts.
  ASSERT_TRUE(InferenceSession::create(TINY_MODEL, 1).ok());
  const int baseline = thread_count();
  ASSERT_GT(baseline, 0);
  for (int threads : {1, 2, 4}) {
    {
      auto session = InferenceSession::create(TINY_MODEL, threads);
      ASSERT_TRUE(session.ok()) << session.error().message;
      // The calling thread is one of the pool's threads.
      EXPECT_EQ(thread_count(), baseline + threads - 1) << threads;
      InferenceSession moved = std::move(*session);
      EXPECT_EQ(thread_count(), baseline + threads - 1) << threads;
    }
    EXPECT_EQ(thread_count(), baseline) << "pool of " << threads << " outlived its session";
  }
}

}  // namespace
}  // namespace vesk
