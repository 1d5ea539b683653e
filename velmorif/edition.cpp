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
        .sendeRaw = &CurrentSendeRaw,
        .warteAufGueltigeAntwort = &CurrentWarteAufGueltigeAntwort,
        .errorMessage = &CurrentErrorMessage,
    };
    return edition;
}

}  // namespace velmorif
