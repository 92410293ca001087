/*
 * Checks that fuse_encoder_blocks replaces attention and GELU subgraphs of the tiny model by fused
 * operators without changing the attention it computes. Each test keeps an unfused graph beside a
 * fused one, compares the reported block counts with what the unfused graph offers, and runs both
 * on the same two texts. The last test edits the graph first, so that some blocks no longer have
 * the expected form, and requires those to be left alone.
 */
#include "model/graph_fusion.h"

#include <gtest/gtest.h>
#include <onnx/onnx.pb.h>

#include <functional>
#include <string>
#include <vector>

#include "model/graph_pruning.h"
#include "onnx_graphs.h"

namespace vesk {
namespace {

using namespace vesk::test;

// Two texts of six positions, the second padded.
const std::vector<int64_t> IDS = {2, 7, 9, 11, 5, 3, 2, 8, 3, 0, 0, 0};

int count(const onnx::ModelProto& model, const std::string& op) {
  int n = 0;
  for (const onnx::NodeProto& node : model.graph().node()) n += node.op_type() == op ? 1 : 0;
  return n;
}

// The pointer leads into the model's own node list, so edits through it change the model. With no
// node of that type the result is null.
onnx::NodeProto* first(onnx::ModelProto& model, const std::string& op) {
  for (onnx::NodeProto& node : *model.mutable_graph()->mutable_node()) {
    if (node.op_type() == op) return &node;
  }
  return nullptr;
}

// Serialises the model and runs it on IDS as two texts; the shape is not passed on, so callers
// compare the flat values.
std::vector<float> attention(const onnx::ModelProto& model) {
  std::vector<int64_t> shape;
  return run_attention(model.SerializeAsString(), IDS, 2, &shape);
}

void add_output(onnx::ModelProto& model, const std::string& tensor) {
  model.mutable_graph()->add_output()->set_name(tensor);
}

// Replaces Mul(x, c) by Div(x, 1 / c): the same function, another order of operations.
void divide_instead(onnx::ModelProto& model, onnx::NodeProto* mul, const std::string& name) {
  onnx::TensorProto* constant = model.mutable_graph()->add_initializer();
  constant->set_name(name);
  constant->set_data_type(onnx::TensorProto::FLOAT);
  constant->add_float_data(1.0f);  // x / 1 is not the scale's product: the block must stay
  mul->set_op_type("Div");
  mul->set_input(1, name);
}

TEST(FuseEncoderBlocks, FusesEveryLayerButTheOneWhoseProbabilitiesAreReadWithTheSameResults) {
  const onnx::ModelProto plain = tiny_proto();
  onnx::ModelProto fused = plain;
  const FusedBlocks blocks = fuse_encoder_blocks(fused);

  // The last layer's probabilities are a graph output; every other layer is fused.
  EXPECT_EQ(blocks.attention, count(plain, "Softmax") - 1);
  EXPECT_EQ(blocks.gelu, count(plain, "Erf"));
  EXPECT_EQ(count(fused, "MultiHeadAttention"), blocks.attention);
  EXPECT_EQ(count(fused, "BiasGelu"), blocks.gelu);
  EXPECT_EQ(count(fused, "Softmax"), 1);
  EXPECT_EQ(count(fused, "Erf"), 0);
  EXPECT_LT(fused.graph().initializer_size(), plain.graph().initializer_size());  // the separate biases are gone
  bool imported = false;
  for (const auto& set : fused.opset_import()) imported = imported || set.domain() == "com.microsoft";
  EXPECT_TRUE(imported);

  const std::vector<float> expected = attention(plain);
  // Two texts, two heads, six queries and six keys give 144 values; checking the size first rules
  // out two empty results comparing equal.
  ASSERT_EQ(expected.size(), 2u * 2 * 6 * 6);
  EXPECT_EQ(attention(fused), expected);  // bit for bit, the padded text included
}

TEST(FuseEncoderBlocks, DerivedGraphRunsFusedWithTheSameFirstRows) {
  auto plain = derive_first_row_graph(file_bytes(TINY_MODEL), false);
  auto fused = derive_first_row_graph(file_bytes(TINY_MODEL), true);
  ASSERT_TRUE(plain.ok() && fused.ok());
  EXPECT_EQ(plain->fused.attention + plain->fused.gelu, 0);
  onnx::ModelProto plain_model;
  onnx::ModelProto fused_model;
  ASSERT_TRUE(plain_model.ParseFromString(plain->model));
  ASSERT_TRUE(fused_model.ParseFromString(fused->model));
  // The counts come from the derived unfused graph rather than the source model, because deriving
  // may already have removed nodes.
  EXPECT_EQ(fused->fused.attention, count(plain_model, "Softmax") - 1);
  EXPECT_EQ(fused->fused.gelu, count(plain_model, "Erf"));
  EXPECT_GT(fused->fused.gelu, 0);
  EXPECT_EQ(attention(fused_model), attention(plain_model));
}

TEST(FuseEncoderBlocks, LeavesBlocksOfAnotherFormAsTheyAre) {
  const onnx::ModelProto tiny = tiny_proto();
  // Fusing an unedited copy gives the full counts, from which each case states its loss: one block
  // where the edit spoils a single one, all attention blocks where it changes the mask.
  onnx::ModelProto reference = tiny;
  const FusedBlocks all = fuse_encoder_blocks(reference);
  struct Case {
    const char* name;
    std::function<void(onnx::ModelProto&)> edit;
    int attention;  // blocks fused after the edit
    int gelu;
  };
  // Walks back from the first Softmax to the node that computes its input: input 0 of that node
  // leads to the scaled scores, input 1 to the mask.
  auto scores_of = [](onnx::ModelProto& m) { return producer_of(*m.mutable_graph(), first(m, "Softmax")->input(0)); };
  const std::vector<Case> cases = {
      {"probabilities also an output", [](onnx::ModelProto& m) { add_output(m, first(m, "Softmax")->output(0)); },
       all.attention - 1, all.gelu},
      {"scores divided, not multiplied",
       [&](onnx::ModelProto& m) {
         divide_instead(m, producer_of(*m.mutable_graph(), scores_of(m)->input(0)), "test.divisor");
       },
       all.attention - 1, all.gelu},
      {"a mask along the queries too",
       [&](onnx::ModelProto& m) {
         onnx::NodeProto* unsqueeze = producer_of(*m.mutable_graph(), scores_of(m)->input(1));
         ASSERT_EQ(unsqueeze->op_type(), "Unsqueeze");
         onnx::TensorProto* axes = m.mutable_graph()->add_initializer();
         axes->set_name("test.axes");
         axes->set_data_type(onnx::TensorProto::INT64);
         // With axes 1 and 3, a mask of shape [2, 6] would become [2, 1, 6, 1], which varies over
         // queries instead of keys.
         axes->add_dims(2);
         axes->add_int64_data(1);
         axes->add_int64_data(3);
         unsqueeze->set_input(1, "test.axes");
       },
       0, all.gelu},
      {"a mask value whose probabilities do not vanish",
       [&](onnx::ModelProto& m) {
         onnx::NodeProto* unsqueeze = producer_of(*m.mutable_graph(), scores_of(m)->input(1));
         onnx::NodeProto* mul = producer_of(*m.mutable_graph(), unsqueeze->input(0));
         ASSERT_EQ(mul->op_type(), "Mul");
         onnx::TensorProto* value = m.mutable_graph()->add_initializer();
         value->set_name("test.mask_value");
         value->set_data_type(onnx::TensorProto::FLOAT);
         // Adding -1 scales a masked key's softmax weight by e^-1, about 0.37, so it keeps a
         // visible share; an operator that drops masked keys would give other results.
         value->add_float_data(-1.0f);
         mul->set_input(1, "test.mask_value");
       },
       0, all.gelu},
      {"GELU dividing by the root of two",
       [](onnx::ModelProto& m) {
         divide_instead(m, producer_of(*m.mutable_graph(), first(m, "Erf")->input(0)), "test.root");
       },
       all.attention, all.gelu - 1},
      {"GELU's erf also an output", [](onnx::ModelProto& m) { add_output(m, first(m, "Erf")->output(0)); },
       all.attention, all.gelu - 1},
  };
  for (const Case& c : cases) {
    onnx::ModelProto plain = tiny;
    c.edit(plain);
    onnx::ModelProto fused = plain;
    const FusedBlocks blocks = fuse_encoder_blocks(fused);
    EXPECT_EQ(blocks.attention, c.attention) << c.name;
    EXPECT_EQ(blocks.gelu, c.gelu) << c.name;
    // The edit itself may change the attention, so the fused graph is measured against the edited
    // one, not against tiny.
    EXPECT_EQ(attention(fused), attention(plain)) << c.name;
  }
}

}  // namespace
}  // namespace vesk
