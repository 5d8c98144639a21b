// The layout test in the light colour scheme (see layout_run.mjs).
import { layoutTest } from './layout_run.mjs';

layoutTest('light');
