file(READ ${IN} js)
file(WRITE ${OUT} "namespace eth::console { extern const char* const kPrelude; const char* const kPrelude = R\"JS~(${js})JS~\"; }\n")
