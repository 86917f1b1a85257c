#include "core/llm/embedded_llm_client.h"

#include "core/llm/entity_list.h"
#include "settings/model_catalogue.h"

namespace nimbrel::embedded {

namespace {

std::exception_ptr make_error(const std::string& message) {
    return std::make_exception_ptr(EmbeddedLLMError(message));
}

const entity_list::Dialect& dialect() {
    static const entity_list::Dialect d{"Embedded model", "встроенной модели", /*accept_array=*/true,
                                        /*excerpt_in_missing_list=*/true, &make_error};
    return d;
}

void require_runtime() {
    if (!runtime_available())
        throw EmbeddedLLMError(std::string("Встроенный движок не установлен в этой сборке (") + RUNTIME_NAME + ").");
}

}  // namespace

// The MLX runtime exists only for Apple silicon; this build carries none.
bool runtime_available() { return false; }

EngineResult extract(std::u32string_view, const std::optional<std::string>& model) {
    require_runtime();
    const std::string id = model.value_or(model_catalogue::default_model_id());
    if (!model_catalogue::local_path(id))
        throw EmbeddedLLMError("Модель " + model_catalogue::label(id) +
                               " ещё не скачана — откройте настройки локальной обработки и скачайте её.");
    // Reached only with a runtime, which this build does not have.
    throw EmbeddedLLMError("Не удалось загрузить модель: runtime unavailable");
}

std::unique_ptr<Asker> make_asker(const std::optional<std::string>& model) {
    require_runtime();
    const std::string id = model.value_or(model_catalogue::default_model_id());
    if (!model_catalogue::local_path(id))
        throw EmbeddedLLMError("Модель " + model_catalogue::label(id) +
                               " ещё не скачана — откройте настройки локальной обработки и скачайте её.");
    throw EmbeddedLLMError("Не удалось загрузить модель: runtime unavailable");
}

nlohmann::json _parse_entities_json(std::string_view content) {
    return entity_list::parse_entities_json(content, dialect());
}

std::vector<ModelFinding> clean_entities(const nlohmann::json& items) {
    return entity_list::clean_entities(items, dialect());
}

}  // namespace nimbrel::embedded
