// HttpConnection::runHandler: runs a route's handler and turns whatever it
// throws into an error answer.
#include "DB/DBException.h"
#include "Http/HttpConnection.h"
#include "Http/HttpException.h"
#include "Http/HttpResponse.h"
#include "Http/basic_Object.h"
#include "Socket/Qvcp/QvcpTask.h"
#include "Util/ExceptionTracer.h"
#include "Util/Log.h"

namespace {

// The runHandler calls under way on this thread, innermost first, each with
// whether its request was handed to other work (reroute) meanwhile: from
// then on another worker may answer, finish and free it.
struct RunnerFrame {
    const HttpRequest* request;
    bool handedOn;
    // Calls can nest on one thread; the link leads to the call that this one runs inside.
    RunnerFrame* outer;
};
// One chain per thread, so handOver needs no lock and cannot mark a runner on another thread.
thread_local RunnerFrame* t_runner = nullptr;

std::string whereOf(const HttpRequest& request) {
    // The URI comes from the client; escaping keeps its control characters from breaking up the
    // log line.
    return "METHOD: " + Http::methodNames.at(request.getMethod()) +
           "; URL: " + StringUtil::hexEscapeNonPrintable(request.getUri());
}

void logWithWhere(Log::level_t level, const std::string& message, const HttpRequest& request) {
    QV_LOG(level, Log::Category::Default, message);
    QV_LOG(level, Log::Category::Default, whereOf(request));
}

void logLastTrace() {
    const std::string& last = ExceptionTracer::getLastExceptionMsg();
    if (!last.empty()) QV_LOG(Log::EMERG, Log::Category::Default, last);
}

// True when the request is no longer the caller's (finished or handed on).
bool runStages(HttpRequest& request, const HttpConnection::Handler& handler,
               const HttpConnection::JsonHandler& jsonHandler, const HttpConnection::Handler& headerHandler) {
    // False leaves it to runHandler to finish the request.
    if (request.isAborted()) return false;
    // With a header handler this call is the header stage only: handler and jsonHandler are not
    // looked at.
    if (headerHandler) {
        headerHandler(request);
        // Tested before the request is touched again, as its new owner may already have freed it.
        if (t_runner->handedOn) return true;
        request.handleExpectContinue();
        // Everything is decided before reading resumes: the loop may then
        // hand the body stage to another worker, which may finish the request.
        HttpConnection& conn = HttpConnection::of(request);
        uint8_t state = conn.getParseState();
        bool task = request.hasQvcpTask();
        bool bound = QvcpTask::existedFor(&request, true);
        // A request still bound to a task is not finished here even if it is answered, because the
        // task refers to it.
        if (!bound && (request.isDone() || request.isAborted())) {
            // Answered or gone: no body stage follows.
            conn.finish(request);
        } else if (!task) {
            // State 2 still has a body to read. In state 3 no further bytes may come, so an empty
            // read has to trigger the completion callback. With a task set, neither is done here.
            if (state == 2)
                conn.continueRead();
            else if (state == 3)
                conn.feedEmptyRead();
        }
        return true;
    }
    // Without a JSON handler, a JSON body goes to the plain handler below.
    if (jsonHandler && request.contentTypeIs("application/json")) {
        json data;
        try {
            data = request.getDataJson();
        } catch (const json::exception& e) {
            QV_LOG(Log::DEBUG, Log::Category::Default, "JSON parser error: %s", e.what());
            // The client gets the fixed text; the parser's own message goes to the log only.
            throw Http::exception(Http::BAD_REQUEST, "JSON parser error");
        }
        // An array or a bare value is valid JSON but is refused, so a JSON handler can count on an
        // object.
        if (!data.is_object()) {
            QV_LOG(Log::DEBUG, Log::Category::Default, "JSON object expected, %s submitted",
                   data.type_name());
            throw Http::exception(Http::BAD_REQUEST, "JSON object expected");
        }
        jsonHandler(request, data);
        return false;
    }
    // Reached when the route has only a JSON handler and the body is of another type.
    if (!handler) throw Http::exception(Http::UNSUPPORTED_MEDIA_TYPE, "");
    if (request.contentTypeIs("application/x-www-form-urlencoded")) HttpConnection::parseFormVars(request);
    handler(request);
    return false;
}

// Answers the failure; the keep-alive count goes to 0 where the failure
// leaves the connection in doubt.
void answerFailure(HttpRequest& request, std::exception_ptr failure) {
    // A branch that sets nothing answers 500 with an empty message, so the text of database and
    // unexpected errors reaches the log but not the client.
    Http::Status status = Http::INTERNAL_SERVER_ERROR;
    std::string message;
    json details;
    std::map<std::string, std::string> headers;
    bool close = false;
    try {
        std::rethrow_exception(failure);
    } catch (const Http::exception& e) {
        logWithWhere(Log::DEBUG, std::string("HttpException: ") + e.what(), request);
        status = e.status();
        message = e.what();
        // Copied out, as the exception may be gone once its catch block ends, while the page is
        // built after it.
        headers = e.addHeaders();
    } catch (const basic_Object::InputException& e) {
        logWithWhere(Log::DEBUG, std::string("InputException: ") + e.what(), request);
        status = Http::BAD_REQUEST;
        message = e.what();
        details = e.details();
        close = true;
    } catch (const basic_Object::NotAvailableException& e) {
        logWithWhere(Log::DEBUG, std::string("NotAvailableException: ") + e.what(), request);
        status = Http::SERVICE_UNAVAILABLE;
    } catch (const basic_Object::NotFoundException& e) {
        logWithWhere(Log::DEBUG, std::string("NotFoundException: ") + e.what(), request);
        status = Http::NOT_FOUND;
    } catch (const basic_Object::ObjectExistsException& e) {
        logWithWhere(Log::INFO, std::string("ObjectExistsException: ") + e.what(), request);
        status = Http::CONFLICT;
        message = e.what();
    } catch (const DB::DBException& e) {
        QV_LOG(Log::EMERG, Log::Category::Default,
               std::string("Database exception: ") + (e.what() ? e.what() : ""));
        if (e.sql()) QV_LOG(Log::EMERG, Log::Category::Default, std::string("SQL: ") + e.sql());
        // The last trace is a fallback, logged only if no nested exception was logged and there is
        // no SQL to point to the cause.
        if (!ExceptionTracer::logNested(e) && !e.sql()) logLastTrace();
    } catch (const std::exception& e) {
        logWithWhere(Log::EMERG, std::string("Uncaught exception: ") + e.what(), request);
        if (!ExceptionTracer::logNested(e)) logLastTrace();
        close = true;
    } catch (...) {
        QV_LOG(Log::EMERG, Log::Category::Default,
               "Unknown exception, METHOD: " + Http::methodNames.at(request.getMethod()) +
                   " URL: " + StringUtil::hexEscapeNonPrintable(request.getUri()));
        logLastTrace();
        close = true;
    }
    // Done before the page is built and answered, so the count is already 0 when the answer goes
    // out.
    if (close) HttpConnection::of(request).setKeepaliveCount(0);
    HttpResponse page = HttpConnection::errorPage(request, status, message, details);
    for (const auto& h : headers) page.addHeader(h.first, h.second);
    request.answer(page);
}

}  // namespace

void HttpConnection::parseFormVars(HttpRequest& request) {
    // Uses the splitter of the query string: "a=1&a=2&b" leaves a as "2" and b empty.
    parseUrlVars(request._data.begin(), request._data.end(), request._formVars);
}

void HttpConnection::handOver(const HttpRequest& request) {
    // Goes through the whole chain, since the request may belong to an outer call and not to the
    // innermost one.
    for (RunnerFrame* frame = t_runner; frame; frame = frame->outer)
        if (frame->request == &request) frame->handedOn = true;
}

void HttpConnection::runHandler(HttpRequest& request, const Handler& handler, const JsonHandler& jsonHandler,
                                const Handler& headerHandler) {
    // The frame lives on this call's stack, so it must be unlinked on each way out, including the
    // return inside the catch; Pop does that.
    RunnerFrame frame{&request, false, t_runner};
    t_runner = &frame;
    struct Pop {
        RunnerFrame& frame;
        ~Pop() { t_runner = frame.outer; }
    } pop{frame};
    bool released = false;
    try {
        released = runStages(request, handler, jsonHandler, headerHandler);
    } catch (...) {
        // Comes first in the handler: answerFailure would use a request that may already be freed.
        if (frame.handedOn) {
            // Another worker owns the request now; it must not get a second answer.
            QV_LOG(Log::ERR, Log::Category::Default, "handler failed after handing its request on");
            return;
        }
        // Building or sending the answer can throw as well. It is caught here to keep the promise
        // that nothing leaves this function; the finish below is still tried.
        try {
            answerFailure(request, std::current_exception());
        } catch (const std::exception& e) {
            QV_LOG(Log::ERR, Log::Category::Default, "error answer not sent: %s", e.what());
        } catch (...) {
            QV_LOG(Log::ERR, Log::Category::Default, "error answer not sent");
        }
    }
    if (released || frame.handedOn) return;
    try {
        // A request neither answered nor aborted stays open, so a handler may return first and
        // have it answered later; whoever does that has to finish it. A bound task likewise defers
        // the finish.
        if (!QvcpTask::existedFor(&request, true) && (request.isDone() || request.isAborted()))
            HttpConnection::of(request).finish(request);
    } catch (const std::exception& e) {
        QV_LOG(Log::ERR, Log::Category::Default, "request not finished: %s", e.what());
    }
}
