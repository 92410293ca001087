/*
 * Checks the derivation of a smaller graph that computes just the first query row of attention_6.
 * One test compares the derived graph's structure and numbers with the whole graph's, one edits
 * the tiny model so that derivation must be refused with a telling reason, and the last goes
 * through InferenceSession, which falls back to the whole graph after a refusal and reports this
 * on stderr when the debug setting asks for it.
 */
#include "model/graph_pruning.h"

#include <gtest/gtest.h>
#include <onnx/onnx.pb.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "model/inference_session.h"
#include "onnx_graphs.h"

namespace vesk {
namespace {

using namespace vesk::test;

TEST(DeriveFirstRowGraph, ComputesTheFirstRowOfTheWholeGraphsAttention) {
  const std::string whole = file_bytes(TINY_MODEL);
  auto derived = derive_first_row_graph(whole);
  ASSERT_TRUE(derived.ok()) << derived.error().message;

  onnx::ModelProto model;
  ASSERT_TRUE(model.ParseFromString(derived->model));
  ASSERT_EQ(model.graph().output_size(), 1);
  EXPECT_EQ(model.graph().output(0).name(), "attention_6");
  EXPECT_EQ(model.graph().output(0).type().tensor_type().shape().dim(2).dim_value(), 1);
  // A null producer shows that the node behind the dropped output is gone, not merely the output's
  // declaration.
  EXPECT_EQ(producer_of(*model.mutable_graph(), "last_hidden_state"), nullptr);
  const onnx::ModelProto original = tiny_proto();
  EXPECT_LT(model.graph().node_size(), original.graph().node_size());
  EXPECT_LT(model.graph().initializer_size(), original.graph().initializer_size());
  // The declared outputs still describe the source model, both of them in order, although the
  // derived graph has one; -1 stands for a dimension without a fixed size.
  ASSERT_EQ(derived->declared_outputs.size(), 2u);
  EXPECT_EQ(derived->declared_outputs[0].name, "last_hidden_state");
  EXPECT_EQ(derived->declared_outputs[0].dims, (std::vector<int64_t>{-1, -1, 16}));

  // Two texts of six positions, the second padded: each text's and head's row equals the
  // whole graph's first row.
  const std::vector<int64_t> ids = {2, 7, 9, 11, 5, 3, 2, 8, 3, 0, 0, 0};
  std::vector<int64_t> whole_shape;
  std::vector<int64_t> row_shape;
  const std::vector<float> full = run_attention(whole, ids, 2, &whole_shape);
  const std::vector<float> rows = run_attention(derived->model, ids, 2, &row_shape);
  ASSERT_EQ(whole_shape, (std::vector<int64_t>{2, 2, 6, 6}));
  ASSERT_EQ(row_shape, (std::vector<int64_t>{2, 2, 1, 6}));
  // The four planes are two texts times two heads. A whole plane has 36 values and a derived one
  // 6, so plane 3, key 2 compares rows[20] with full[110], the third value of that plane's first
  // row.
  for (size_t plane = 0; plane < 4; ++plane) {
    for (size_t key = 0; key < 6; ++key) {
      EXPECT_NEAR(rows[plane * 6 + key], full[plane * 36 + key], 1e-6f) << plane << "," << key;
    }
  }
}

TEST(DeriveFirstRowGraph, RefusesGraphsItDoesNotRecognise) {
  // The name is copied out of a temporary model, which is gone after this statement; the case that
  // uses it looks the node up again in its own model.
  const std::string softmax_input = producer_of(*tiny_proto().mutable_graph(), "attention_6")->input(0);
  struct Case {
    const char* name;
    std::function<void(onnx::ModelProto&)> edit;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"no attention_6 output", [](onnx::ModelProto& m) { m.mutable_graph()->mutable_output()->RemoveLast(); },
       "no output attention_6"},
      {"attention_6 from another op",
       [](onnx::ModelProto& m) { producer_of(*m.mutable_graph(), "attention_6")->set_op_type("Sigmoid"); },
       "not Softmax"},
      {"softmax over the query axis",
       [](onnx::ModelProto& m) {
         onnx::NodeProto* softmax = producer_of(*m.mutable_graph(), "attention_6");
         softmax->clear_attribute();
         onnx::AttributeProto* axis = softmax->add_attribute();
         axis->set_name("axis");
         axis->set_type(onnx::AttributeProto::INT);
         // Axis 2 of [text, head, query, key] normalises over queries, so one row could not be
         // computed without the others.
         axis->set_i(2);
       },
       "last axis"},
      {"a bias that differs per query row",
       [&](onnx::ModelProto& m) {
         onnx::TensorProto* bias = m.mutable_graph()->add_initializer();
         bias->set_name("row_bias");
         bias->set_data_type(onnx::TensorProto::FLOAT);
         bias->add_dims(6);
         bias->add_dims(6);
         // The values 0 to 35 give each of the six query rows its own bias, so the bias does not
         // simply broadcast over a single row.
         for (int k = 0; k < 36; ++k) bias->add_float_data(float(k));
         onnx::NodeProto* add = producer_of(*m.mutable_graph(), softmax_input);
         ASSERT_EQ(add->op_type(), "Add");
         add->set_input(1, "row_bias");
       },
       "broadcast"},
      {"weights in an external file",
       [](onnx::ModelProto& m) {
         m.mutable_graph()->mutable_initializer(0)->set_data_location(onnx::TensorProto::EXTERNAL);
       },
       "external"},
  };
  for (const Case& c : cases) {
    onnx::ModelProto model = tiny_proto();
    c.edit(model);
    auto derived = derive_first_row_graph(model.SerializeAsString());
    ASSERT_FALSE(derived.ok()) << c.name;
    EXPECT_NE(derived.error().message.find(c.reason), std::string::npos) << c.name << ": " << derived.error().message;
  }
  EXPECT_FALSE(derive_first_row_graph("not a model").ok());
  EXPECT_FALSE(derive_first_row_graph("").ok());
}

TEST(DeriveFirstRowGraph, SessionRunsAnUnrecognisedGraphWholeAndSaysSoInTheDebugLog) {
  onnx::ModelProto model = tiny_proto();
  producer_of(*model.mutable_graph(), "attention_6")->mutable_attribute(0)->set_i(2);  // softmax over queries
  const auto path = std::filesystem::temp_directory_path() / ("vesk_pruning_" + std::to_string(getpid()) + ".onnx");
  std::ofstream(path, std::ios::binary) << model.SerializeAsString();

  // Must be set before the session is created, as the message is captured during that call; it is
  // removed again so that the second session below can be expected to log nothing.
  setenv("NODE_DEBUG", "http,vesk", 1);
  testing::internal::CaptureStderr();
  auto whole = InferenceSession::create(path.string(), 1);
  const std::string log = testing::internal::GetCapturedStderr();
  unsetenv("NODE_DEBUG");
  std::filesystem::remove(path);
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  EXPECT_EQ(whole->outputs().size(), 2u);
  EXPECT_EQ(whole->declared_outputs().size(), 2u);
  EXPECT_NE(log.find("running the whole graph of " + path.string() + ": the Softmax does not run over the last axis"),
            std::string::npos)
      << log;

  testing::internal::CaptureStderr();
  auto pruned = InferenceSession::create(TINY_MODEL, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(pruned.ok()) << pruned.error().message;
  ASSERT_EQ(pruned->outputs().size(), 1u);
  EXPECT_EQ(pruned->outputs()[0].dims, (std::vector<int64_t>{-1, 2, 1, -1}));
  EXPECT_EQ(pruned->declared_outputs().size(), 2u);
}

}  // namespace
}  // namespace vesk
