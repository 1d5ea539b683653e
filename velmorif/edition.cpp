#include "edition.hpp"

namespace velmorif {

const Edition& CurrentEdition() {
    static const Edition edition{
        .answerTimeoutMs = 5000,
        .fileLog = true,
        .replaceHistories = false,
        .sendAttempts = 6,
        .factoryIdCalls = 5,
        .factoryIdPauseMs = 500,
        .firstLookMs = 400,
        .nextLookMs = 100,
        .replyEnd = ReplyEnd::kWholeFrame,
        .acceptAtTimeout = true,
        .timeoutSetsTime = true,
        .guardedReplyWait = true,
        .sendeRaw = &CurrentSendeRaw,
        .errorMessage = &CurrentErrorMessage,
    };
    return edition;
}

}  // namespace velmorif
