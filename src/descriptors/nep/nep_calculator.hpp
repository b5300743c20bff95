// NEP descriptor calculator: a model file, loaded once, applied to many batches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/calculator.hpp"
#include "core/compute_control.hpp"
#include "core/atomic_species_index.hpp"
#include "core/structure_batch.hpp"
#include "descriptors/nep/nep_model.hpp"

namespace veltrane::nep {

struct NepOptions {
    std::string model_path;
    // 1: one neighbour list per structure; any other value: one list for the whole batch,
    // built with this setting. Must be >= 0.
    std::int32_t num_threads = 0;
};

class NepCalculator : public Calculator {
public:
    // Loads the model (its errors propagate), then checks num_threads.
    explicit NepCalculator(const NepOptions& options);

    int feature_count() const { return model_->descriptor_dimension; }
    const std::vector<std::int32_t>& species() const { return model_->species; }
    const std::string& model_path() const { return model_->model_path; }
    double radial_cutoff() const { return model_->radial_cutoff; }
    double angular_cutoff() const { return model_->angular_cutoff; }
    int n_max_radial() const { return model_->n_max_radial; }
    int n_max_angular() const { return model_->n_max_angular; }
    int l_max() const { return model_->l_max; }
    const NepModel& model() const { return *model_; }

    // n_atoms x feature_count values (row i = atom i). Polls the control but neither resets nor
    // advances it. A closed calculator fails before waiting for the mutex.
    ResultBuffer compute(const StructureBatch& batch, CallControl& call);

    // The same checks and rows, with their derivatives with respect to the positions (and the
    // strain when asked for).
    GradientResult compute_gradients(const StructureBatch& batch, CallControl& call, bool strain);

private:
    ResultShape plan(const StructureBatch& batch, std::vector<int>& types) const;
    template <bool Gradients>
    void run(const StructureBatch& batch, const std::vector<int>& types, double* out, CallControl& call,
             GradientResult* grad) const;

    std::shared_ptr<const NepModel> model_;
    SpeciesIndex type_of_number_;  // atomic number -> first model type listing it
    std::int32_t num_threads_ = 0;
};

}  // namespace veltrane::nep
