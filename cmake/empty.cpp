// The shared library is made of the nivexInternal archive; this unit only gives it a source.
