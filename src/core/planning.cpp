/*
 * Turns one request's `model` or `models` into an ordered FailoverPlan before any upstream call.
 * candidate_models checks which field is set, drops repeated names and caps the count.
 * plan_candidates then resolves each name in turn through resolve_candidate, stopping at the first
 * failure. Only after every name resolves does it set the deadline. record_attempt is the failover
 * loop's way of adding to that plan's attempts.
 */
#include "core/planning.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace norvane {

Result<CandidateList> candidate_models(const protocol::openai_compat::CreateChatCompletionRequest& request) {
  const auto& models = request.models;
  // Checked first, so `models: []` beside a `model` reports the empty list rather than both fields
  // being set.
  if (models && models->empty()) return fail(Error::invalid_input("models must not be empty"));
  if (!request.model.empty() && models) {
    return fail(Error::invalid_input("both model and models are set; use exactly one"));
  }
  if (request.model.empty() && !models) return fail(Error::invalid_input("either model or models is required"));

  CandidateList list;
  list.from_models = models.has_value();
  if (!models) {
    list.names.push_back(request.model);
    return list;
  }
  // Keeps the first occurrence of each name, so ["a", "b", "a"] becomes ["a", "b"].
  for (const auto& name : *models) {
    if (std::find(list.names.begin(), list.names.end(), name) == list.names.end()) list.names.push_back(name);
  }
  // Counted after duplicates are dropped, so repeats of one name never push a list over the limit.
  if (list.names.size() > kMaxCandidates) {
    return fail(Error::invalid_input("models must not exceed " + std::to_string(kMaxCandidates) + " candidates"));
  }
  return list;
}

Result<Candidate> resolve_candidate(const Client& client, std::string_view name, AcceptedSurfaces accepted) {
  const registry::Registry& roster = *client.registry;
  const registry::ModelSpec* model = roster.find_model(name);
  if (!model) return fail(Error(Error::UnknownModel{std::string(name)}));
  // Loading guarantees every model's provider is present.
  const registry::ProviderSpec* provider = roster.find_provider(model->provider);

  // Only a client with a `providers` list restricts providers; without one every roster provider
  // passes.
  if (client.config.providers && !client.declared(provider->name)) {
    return fail(Error(Error::ProviderNotDeclared{provider->name, std::string(name)}));
  }

  const AcceptedSurface* match = nullptr;
  // The order of `accepted` decides, not the model's own list: a model listing [X, Y] under
  // accepted [Y, X] is spoken to in Y's protocol.
  for (const auto& surface : accepted) {
    if (std::find(model->surfaces.begin(), model->surfaces.end(), surface.api) != model->surfaces.end()) {
      match = &surface;
      break;
    }
  }
  if (!match) {
    std::string names;
    for (const auto& surface : accepted) {
      if (!names.empty()) names += ", ";
      names += registry::api_name(surface.api);
    }
    return fail(Error::invalid_input(std::string(provider->name) + ": " + std::string(name) + " serves none of " + names));
  }

  // A missing credential fails only when the provider's source expects one; an `auth: none`
  // provider goes on with a null credential.
  const Credentials* credential = client.credential(provider->name);
  if (!credential) {
    using Kind = registry::CredentialSource::Kind;
    const auto& source = provider->credential;
    if (source.kind != Kind::NoCredential) {
      std::optional<std::string_view> env_var;
      if (source.kind == Kind::Env) env_var = source.env_var;
      return fail(Error(Error::MissingApiKey{provider->name, env_var}));
    }
  }
  return Candidate{std::string(name), provider, model, credential, match->protocol};
}

Result<FailoverPlan> plan_candidates(const Client& client, CandidateList list, AcceptedSurfaces accepted) {
  FailoverPlan plan;
  plan.candidates.reserve(list.names.size());
  for (const auto& name : list.names) {
    auto candidate = resolve_candidate(client, name, accepted);
    if (!candidate) return fail(std::move(candidate).error());
    plan.candidates.push_back(std::move(*candidate));
  }
  plan.names = std::move(list.names);
  plan.from_models = list.from_models;
  // Set after every name has resolved, so the deadline counts from the end of planning.
  plan.deadline = runtime::deadline_after(client.config.timeout());
  return plan;
}

void record_attempt(FailoverPlan& plan, std::string model_key, Error error) {
  plan.attempts.push_back(Attempt{std::move(model_key), std::make_unique<Error>(std::move(error))});
}

}  // namespace norvane
