// The layout test in the dark colour scheme (see layout_run.mjs).
import { layoutTest } from './layout_run.mjs';

layoutTest('dark');
