#pragma once
// A look at a speech model file before the offline speech library loads it: the library ends the
// whole process when the model's metadata lacks an entry it needs, so a model cut or damaged at the
// size of a whole one must be caught here, from the file itself.
#include <QString>

// Empty when the file is a model the library can load; otherwise what is wrong with it ("cannot read
// the model file", "the model file is damaged", "the model lacks sample_rate, comment").
QString speechModelProblem(const QString &path);
