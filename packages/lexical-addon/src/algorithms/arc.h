// Arc reordering: a candidate whose documents cluster among neighbouring chapters gains on
// its neighbours in the list, by reciprocal rank fusion of the incoming order (weight 1)
// with the arc order (weight 0.5). Only the order changes.
#pragma once

#include "candidates/candidate_records.h"
#include "progress/step_counter.h"
#include "segmentation/corpus.h"

namespace lexical {

CandidateList rerank_with_arc_scores(CandidateList candidates, const std::vector<CorpusDocument>& documents,
                                     bool character_units, MiningStepCounter& steps);

}  // namespace lexical
