#include "UploadHandler.h"

#include <ctime>

void UploadHandler::Handle(const HttpRequest& request, HttpResponse& response) {
  EventBatch batch;
  std::string error;
  if (!EventBatch::Parse(request.body, &batch, &error)) {
    response.status = 400;
    response.set_content(error, "text/plain; charset=utf-8");
    return;
  }
  store_.StoreBatch(batch, static_cast<int64_t>(time(nullptr)));
  response.set_content("stored " + std::to_string(batch.processes.size() + batch.files.size()) +
                           " rejected " + std::to_string(batch.rejects.size()),
                       "text/plain; charset=utf-8");
}
